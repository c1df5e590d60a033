// The work behind the scripting subcommands `send`, `export` and `status`,
// shared by the subcommands themselves (which open the database when no
// interface runs) and by the running interface's control socket (which does
// the same work on its own open store).
//
// Thread safety: every function may run on any thread; they share nothing
// but the store and the client, which are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "phone_numbers/phone_numbers.h"
#include "restsms/phone_client.h"
#include "search/search.h"
#include "server/message_store.h"

namespace ruvo::entry {

// ---- export

enum class ExportFormat { kJsonLines, kCsv };

// "jsonl" (and the empty text, the default) or "csv".
std::optional<ExportFormat> ParseExportFormat(std::string_view name);

// Receives the export a piece at a time; returns false when its reader has
// gone, which ends the export.
using ExportSink = std::function<bool(std::string_view bytes)>;

// Records per read-only transaction of an export, and the bytes of output
// gathered before they are handed to the sink: memory stays bounded however
// large the database is.
inline constexpr size_t kExportBatchRecords = 4096;
inline constexpr size_t kExportBatchBytes = size_t{256} * 1024;

// How an export reads the numbers: the region that tells which
// conversations are one person's, and the names of the address book.
struct ExportOptions {
  phone_numbers::NumberReader numbers;
  // The contact's name for a number, "" when none is known; absent: no names.
  std::function<std::string(std::string_view number)> name_for;
};

// The CSV header line of an export.
inline constexpr std::string_view kCsvHeader = "number,direction,time,text,e164,name\r\n";

// Writes the messages of the conversations of `numbers` (every conversation
// when empty; a number selects the conversation its conversation key names
// and every conversation of the same person-number), one message per line:
// the counterpart's number as the record holds it, "sent" or "received",
// the time (RFC 3339 with milliseconds, local zone), the text, the number's
// E.164 form for the region ("" when it has none) and the contact's name
// ("" when none is known). Conversations come in key order, each in stored
// order; conversations whose first records' numbers are one E.164 number
// are one person's and come out as one, their messages in time order, where
// the last of them lies in key order. JSON Lines objects have the keys
// "number", "direction", "time", "text", "e164" and "name"; CSV starts with
// kCsvHeader and quotes fields as RFC 4180 says, with CRLF after each
// record. Output is UTF-8: a byte of a text that is not valid
// UTF-8 comes out as U+FFFD (the store keeps it so already). The sink is
// never called while a transaction is open. Fails with the store's error,
// or with "export: output closed" when the sink gave up.
//
// What cannot be read (a damaged record or page) is passed over and every
// other record still written; each piece passed over goes to `damaged`,
// never while a transaction is open.
using DamageSink = std::function<void(const server::Damage& damage)>;
Status WriteExport(server::MessageStore& store, ExportFormat format,
                   const std::vector<std::string>& numbers, const ExportSink& sink,
                   const DamageSink& damaged = {}, const ExportOptions& options = {});

// The line about a piece passed over, as standard error and the log show
// it: "Error: conversation NUMBER: page 57: element outside its page".
std::string DamageLine(const server::Damage& damage);

// The exit status of `export` and `status` when they passed over damage:
// the output is there, but incomplete.
inline constexpr int kExitSkipped = 3;

// A millisecond stamp as RFC 3339 in the local zone:
// 2026-12-16T19:05:21.123+01:00.
std::string Rfc3339Local(int64_t millis);

// Appends one CSV field, quoted when it holds a quote, comma, CR or LF.
void AppendCsvField(std::string& out, std::string_view field);

// ---- search

// Writes the messages that match `typed` (see search/query.h), newest
// first, in export's form: when `json`, the JSON Lines objects an export
// writes ("number", "direction", "time", "text", "e164", "name"); else one
// line per message with the same fields in the same order, two spaces
// apart, the text's line breaks shown as spaces and an empty "e164" or
// "name" as "-". A message still in the outbox has the direction "outbox".
// Returns how many were written; fails with the store's error or
// "search: output closed".
Result<uint64_t> WriteSearch(server::MessageStore& store, const std::string& db_path,
                             const std::string& typed, const std::vector<std::string>& numbers,
                             std::vector<search::PendingMessage> pending, bool json,
                             const ExportSink& sink, const ExportOptions& options = {});

// ---- status

struct StatusReport {
  // Conversations of one person-number count once.
  uint64_t conversations = 0;
  uint64_t unread = 0;
  // The newest received message's sender and stamp.
  std::optional<std::string> newest_sender;
  int64_t newest_millis = 0;
};

// The unread count of the database at `db_path`: the sum of the counts the
// interface keeps beside the database when its unread setting is on; 0 when
// there is no such file or it cannot be read.
uint64_t UnreadMessages(const std::string& db_path);

// Damage is passed over as WriteExport does; `numbers` tells which
// conversations are one person's.
Result<StatusReport> ReadStatus(server::MessageStore& store, const std::string& db_path,
                                const DamageSink& damaged = {},
                                const phone_numbers::NumberReader& numbers = {});

// "3 conversations, 1 unread, newest from +15551234567 at 2026-...\n", or
// without the newest part when nothing was received.
std::string StatusLine(const StatusReport& report);
// The same as one JSON object and a newline: "conversations", "unread",
// "newestFrom" and "newestTime" (both null when nothing was received).
std::string StatusJson(const StatusReport& report);

// ---- conversations

// Each conversation's number as its first record holds it, one a line, in
// the order of the conversations' keys.
std::string ConversationNumberLines(server::MessageStore& store);

// ---- send

// Sends one SMS as the interface does and records it as sent at the time
// the phone accepted it. On failure logs "Error: sending message: %s" and
// returns the client's error; the message is not recorded. A failure to
// record after a successful send is logged and not returned: the SMS is out.
// `at` receives the time of the send.
Status SendAndRecord(restsms::PhoneClient& client, server::MessageStore& store,
                     const std::string& number, const std::string& text,
                     std::chrono::system_clock::time_point* at);

// The text of `send`'s words: joined by single spaces.
std::string JoinWords(const std::vector<std::string>& words);

}  // namespace ruvo::entry

// The message store and the log store: the open database file and what the
// program keeps in it.
//
// Layout of the database: the top level holds only buckets. Each conversation
// is one bucket named by NormalizeNumber of the counterpart's number; the log
// bucket is "LOG". Inside either, each record is one pair whose key is the
// bucket's next sequence number as 8 big-endian bytes (so key order is
// insertion order) and whose value is the stored form of a message
// (EncodeMessage) or one log line exactly as written.
//
//   auto store = ruvo::server::OpenMessageStore(ruvo::server::DefaultDbPath());
//   if (!store.ok()) { /* print store.error().message(), exit 2 */ }
//   (*store)->RecordMessage(true, "+15551234567", "hi",
//                           ruvo::server::TimeFromClock(std::chrono::system_clock::now()));
//   for (const std::string& line : (*store)->LogMessages()) std::cout << line << '\n';
//
// Thread safety: one MessageStore is shared by every thread of the program; all
// methods may be called concurrently. Each operation is exactly one
// transaction of the engine: read-write ones (RecordMessage, Delete, Write,
// ClearLogs) run one at a time, read-only ones (GetConversations,
// GetConversation, LogMessages) beside them on the latest commit. Only
// GetConversations logs (a failed listing, after its transaction has ended);
// every other method may be called from inside the log fan-out. The caller
// must never call a method from inside a transaction of its own on db().
//
// Close ends the store; later calls fail with the engine's "database not
// open" (the reading calls return empty lists). The destructor closes too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/writer.h"
#include "kvstore/db.h"
#include "server/conversation_index.h"
#include "server/message.h"
#include "server/paths.h"

namespace ruvo::server {

// The name of the log bucket.
inline constexpr std::string_view kLogBucket = "LOG";
// After the line numbered n is written the log bucket keeps n-1100 .. n.
inline constexpr uint64_t kLogRetention = 1100;
// How long OpenMessageStore waits for another process's lock on the file.
inline constexpr std::chrono::milliseconds kLockTimeout{1000};
// How many of a conversation's newest records a push is compared with before
// it is stored (see ProcessRaw).
inline constexpr int kRepeatWindow = 100;

// The conversation key of a phone number: a leading "+1" removed once; else
// an 11-byte number without a leading "+" loses its first byte; else the
// number unchanged. "+15551234567", "15551234567" and "25551234567" all give
// "5551234567"; "+1" gives "" (which no bucket can be named).
std::string NormalizeNumber(std::string_view number);

// The 8-byte big-endian record key of sequence number `seq`.
std::string RecordKey(uint64_t seq);
// The sequence number of a record key; nullopt when `key` is not 8 bytes.
std::optional<uint64_t> SequenceOfKey(std::string_view key);

// What ProcessRaw made of one push.
struct Received {
  std::string from;  // as pushed, not normalised
  std::string text;
  Time at;              // the pushed "receivedStamp"
  bool repeat = false;  // a copy was already stored, so nothing was
};

// Where WalkMessages goes on: the conversation it was in and the key of the
// last record it visited there.
struct WalkPosition {
  std::string bucket;        // empty before the first conversation
  std::string key;           // empty: nothing of `bucket` visited yet
  bool bucket_done = false;  // `bucket` has no more records to give
  bool finished = false;     // every conversation has been walked
  uint64_t damaged = 0;      // records of `bucket` skipped so far because they did not decode
};

// A piece of the file that a reader passed over because it could not be
// read.
struct Damage {
  // The conversation key; empty when the damage is in the list of
  // conversations itself, so that the conversations on that page are not
  // known (`after` then names the last one read before it, if any).
  std::string conversation;
  std::string after;
  uint64_t records = 0;  // records that did not decode
  Status page;           // the damaged page ("page N: ...") that cut the read short
};

// One line for standard error or the log, without a level word:
//   conversation NUMBER: N damaged records skipped
//   conversation NUMBER: page N: WHAT    (the rest of it skipped)
//   conversation list: page N: WHAT (after NUMBER)
std::string DamageText(const Damage& damage);

// What Summary found.
struct StoreSummary {
  uint64_t conversations = 0;
  // The newest received message, when there is one.
  std::optional<MessageRecord> newest_received;
};

// What one walk over a conversation bucket found.
struct ConversationRead {
  std::vector<MessageRecord> records;  // ordered as GetConversation orders them
  uint64_t damaged = 0;                // values that did not decode as records, skipped
  Status walk;                         // a damaged page that ended the walk early, if any
};

class MessageStore final : public Writer {
 public:
  explicit MessageStore(std::unique_ptr<kvstore::DB> db) : db_(std::move(db)) {}
  ~MessageStore() override = default;
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // ---- Message store

  // Decodes a pushed record (DecodePush: text that is not valid UTF-8 is
  // repaired, not refused) and stores it as received (sent false) in the
  // conversation of its sender, dated by its "receivedStamp"; its
  // "sentStamp", "sim" and "sent" are not kept. Fails with the decoding
  // error, or with the store's error ("bucket name required" for an empty
  // or "+1" sender); nothing is stored then.
  //
  // A phone pushes a message again when it missed the answer to the first
  // push. So a push whose stored form would equal a received record among
  // the newest kRepeatWindow records of its conversation (same `from`, `text`
  // and received_stamp; a sent record never matches) is a repeat: nothing is
  // stored and `repeat` is set. The comparison and the store are one
  // read-write transaction, so copies that arrive together still give one
  // record.
  Result<Received> ProcessRaw(std::string_view raw);

  // Appends one record (`from`, `text`, received_stamp = at, `sent`,
  // sent_stamp 0, sim "") to the conversation of
  // NormalizeNumber(from), creating the bucket when missing. One read-write
  // transaction: on failure nothing of it is stored. "bucket name required"
  // when the key is empty.
  Status RecordMessage(bool sent, std::string_view from, std::string_view text, Time at);
  Status RecordMessage(bool sent, std::string_view from, std::string_view text,
                       std::chrono::system_clock::time_point at) {
    return RecordMessage(sent, from, text, TimeFromClock(at));
  }

  // Appends `records` as they are, each to the conversation of
  // NormalizeNumber(its from), in one read-write transaction (all or
  // nothing): for imports and for building large stores quickly.
  Status RecordMessages(std::span<const MessageRecord> records);

  // The names of all top-level buckets in ascending byte order, "LOG"
  // included when it exists. A failed read gives what was read before it.
  std::vector<std::string> GetConversations();

  // The records of the bucket named exactly `key` (no normalisation),
  // ordered by received_stamp; records with equal stamps keep their stored
  // order. A value that does not decode (a damaged record, or a log line) is
  // skipped and the walk goes on, so a bucket of log lines gives an empty
  // list; a damaged page ends the walk, keeping what came before. A missing
  // bucket gives an empty list.
  std::vector<MessageRecord> GetConversation(std::string_view key) {
    return ReadConversation(key).records;
  }

  // GetConversation with what the walk met on the way: the number of values
  // skipped because they did not decode, and the error of a damaged page
  // that ended the walk. One read-only transaction.
  ConversationRead ReadConversation(std::string_view key);
  // ReadConversation of the records whose keys are at most
  // RecordKey(up_to): those stored before the bucket's sequence was
  // `up_to`.
  ConversationRead ReadConversation(std::string_view key, uint64_t up_to);

  // The conversations as the interface lists them (buckets holding at least
  // one record) in ascending key order, each with its first stored record's
  // `from`, its last stored record's stamp and its sequence. One read-only
  // transaction that reads records only from each bucket's two ends (past
  // values that are not records), so its cost does not grow with the
  // history.
  std::vector<ConversationHead> ConversationHeads();
  // ConversationHeads that takes the entry of a conversation whose bucket
  // is unchanged since it was read (same root page and sequence) from
  // `index` without touching the bucket's pages, and brings the index up to
  // date with what it reads (marking it changed): start-up then reads the
  // top level of the file and the conversations that changed.
  // Damage is passed over as WalkMessages does; what was passed over goes
  // to `damaged` (when given) for the caller to report.
  std::vector<ConversationHead> ConversationHeads(ConversationIndex& index,
                                                  std::vector<Damage>* damaged = nullptr);

  // How the records of the conversation `key` lie in its bucket (see
  // ConversationShape), from `index` when the bucket is unchanged since its
  // last walk, else by walking the records the last walk did not see (all
  // of them the first time, or when what it saw has changed). Updates the
  // entry and marks the index changed when it walked. One read-only
  // transaction. A missing bucket gives rows_by_key false.
  ConversationShape RowLayout(std::string_view key, ConversationIndex& index);

  // The records stored under RecordKey(first), RecordKey(first + 1), ...,
  // at most `count` of them, stopping at the first key that is missing or
  // value that does not decode (counted as damaged). One read-only
  // transaction.
  ConversationRead ReadRows(std::string_view key, uint64_t first, size_t count);

  // Walks the message records of the conversations that `want` accepts
  // (every conversation when it is empty), conversations in ascending key
  // order and each one's records in stored order (the order they arrived),
  // calling `visit` with the conversation key and the record. As
  // ReadConversation does, a value that is not a record is passed over, so
  // the log bucket gives nothing. One read-only transaction that
  // visits at most `limit` records and starts after `position`, which it
  // advances; call again until position.finished. Short transactions keep a
  // slow consumer from holding the file's mapping (which the store's growth
  // waits for). `visit` must not call the store.
  //
  // Damage does not end the walk: a record that does not decode is skipped
  // (counted), a damaged page of a conversation ends that conversation and
  // a damaged page of the list of conversations is passed over; each piece
  // is handed to `damaged` (when given) once, and everything else is still
  // visited. Only a failure to read the file at all is returned.
  Status WalkMessages(WalkPosition& position, size_t limit,
                      const std::function<bool(std::string_view key)>& want,
                      const std::function<void(std::string_view key, const MessageRecord& m)>& visit,
                      const std::function<void(const Damage&)>& damaged = {});

  // The conversations as the interface lists them (buckets holding at least
  // one record) and the newest received message: the latest stored
  // received record of each conversation, the one with the highest stamp
  // among those. One read-only transaction that reads each conversation's
  // first record and its records from the end back to the latest received
  // one, not the whole history. Damage is passed over as WalkMessages does
  // (a conversation whose pages cannot be read is not counted) and handed
  // to `damaged`.
  Result<StoreSummary> Summary(const std::function<void(const Damage&)>& damaged = {});

  // Removes the conversation of NormalizeNumber(number) with all its
  // records. "bucket not found" when there is none.
  Status Delete(std::string_view number);

  // Closes the database: waits for running transactions, releases the file
  // lock. Returns the engine's close failure, if any.
  Status Close();

  // ---- Log store

  // Stores one log line, byte for byte, under the log bucket's next sequence
  // number n and deletes the lines numbered below n-1100, so the bucket keeps
  // the newest 1101 lines. Returns line.size() once committed. On failure
  // nothing is stored; a failure after the line was put (the commit) is
  // returned as an error too.
  Result<size_t> Write(std::string_view line) override;

  // Stores the lines in one transaction, each as Write stores it (its own
  // record under the next sequence number, in the given order), and leaves
  // the same newest 1101 lines that as many Writes would. All or nothing.
  Status WriteBatch(std::span<const std::string> lines) override;

  // Every stored log line, oldest first; empty when the log bucket does not
  // exist (which this call does not create) or cannot be read.
  std::vector<std::string> LogMessages();

  // Deletes every stored log line, creating the empty log bucket when
  // missing. The sequence stays, so numbering continues after a clear.
  Status ClearLogs();

  // The engine, for tests and tools that inspect the file.
  kvstore::DB& db() { return *db_; }

 private:
  std::unique_ptr<kvstore::DB> db_;
};

// Opens the store at `path`. The directory part of the path is created
// (one level only, mode 0700) when missing: a failure reads
// "mkdir <dir>: <reason>"; a directory part that is not a directory fails
// with "<dir> must be a directory". The file is created with mode 0700 and
// locked exclusively; another process's lock fails the open with "timeout"
// (ErrorCode::kTimeout) after about 1 second. A damaged or foreign file
// fails with the engine's error ("invalid database", "version mismatch",
// "checksum error", "file size too small", ...).
Result<std::unique_ptr<MessageStore>> OpenMessageStore(const std::string& path);

// Opens the existing store at `path` for the commands that only read: the
// directory is not created and the file never created, grown or
// initialised. nullptr when there is no database yet (no file, or an empty
// one, as a run that died at once leaves): an empty history. Errors as
// OpenMessageStore's; writes to the store fail with "tx not writable".
Result<std::unique_ptr<MessageStore>> OpenMessageStoreReadOnly(const std::string& path);

// OpenMessageStore with the engine's file layer replaced (tests inject faults).
Result<std::unique_ptr<MessageStore>> OpenMessageStore(const std::string& path,
                                                       kvstore::FileOpener open_file);

}  // namespace ruvo::server

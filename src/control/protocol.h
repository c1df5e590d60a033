// The control socket's wire protocol: how a scripting subcommand asks a
// running interface to do its work.
//
// Every message is a frame: a 4-byte big-endian payload length, one byte of
// kind, then the payload. A request is one JSON frame (kind 'J'):
//
//   {"version":1,"command":"send","number":"+15551234567","text":"hi"}
//   {"version":1,"command":"export","format":"csv","numbers":["5551234567"]}
//   {"version":1,"command":"status","json":false}
//   {"version":1,"command":"outbox","json":true}
//   {"version":1,"command":"send","number":"5551234567","text":"hi","queue":true}
//   {"version":1,"command":"conversations"}
//   {"version":2,"command":"search","text":"\"see you\" cafe","numbers":[],"json":true}
//   {"version":2,"command":"logs","clear":false}
//
// A screen attached to a background service uses these too (the service
// serves them; an interactive run answers "bad request: ..."):
//
//   {"version":5,"command":"attach","pick":{"shown":"5551234567","recent":false},"count":40}
//                                         the service's events, one data
//                                         frame each, until either side ends;
//                                         after the hello, a rows event with
//                                         the last `count` rows of each
//                                         conversation the screen shows
//                                         first, from the start of the 64-row
//                                         chunk they begin in: the list's
//                                         first entry as the conversation
//                                         index keeps it (the newest with
//                                         "recent") and then the one "shown"
//                                         when the screen last ended
//   {"version":2,"command":"heads"}       the conversation list
//   {"version":2,"command":"lines","key":"5551234567","sequence":7,"row":0,"count":64}
//                                         one rows event (row kLastRows: the
//                                         last `count` rows)
//   {"version":2,"command":"outboxAct","id":3,"action":"retry"}   or "discard", "keep"
//   {"version":2,"command":"showing","screen":1,"key":"5551234567","focus":true}
//   {"version":4,"command":"markRead","screen":1,"key":"5551234567"}
//                                         the screen has read the conversation
//   {"version":4,"command":"deleteConversation","number":"+15551234567"}
//   {"version":4,"command":"found","text":"cafe","numbers":[]}
//                                         the search of a screen's "/": the
//                                         messages found, newest first, a
//                                         batch per data frame; the screen
//                                         closes the connection to stop it
//
// The answer is zero or more data frames (kind 'D', raw output bytes for
// standard output) and skipped frames (kind 'S', one line for standard
// error each, naming what could not be read), then one JSON end frame:
//
//   {"version":1,"ok":true}   or   {"version":1,"ok":false,"error":"..."}
//
// A request payload may not exceed kMaxRequestBytes. Everything here is pure
// (no I/O) so that it can be tested with tables and fuzzed.
//
// Thread safety: free functions are pure; a FrameDecoder belongs to one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruvo::control {

// Both sides must speak the same version; a request of another one is
// refused with "unsupported protocol version N".
inline constexpr int kProtocolVersion = 5;
inline constexpr size_t kFrameHeaderBytes = 5;
inline constexpr size_t kMaxRequestBytes = size_t{1} << 20;
// Answers carry export output in pieces; a client accepts frames this big.
inline constexpr size_t kMaxAnswerFrameBytes = size_t{16} << 20;

// The "row" of a "lines" request that asks for the conversation's last rows.
inline constexpr uint64_t kLastRows = UINT64_MAX;
// At most this many conversations have their rows sent with the hello.
inline constexpr size_t kMaxFirstShown = 2;

inline constexpr char kJsonFrame = 'J';
inline constexpr char kDataFrame = 'D';
// A line for the client's standard error: a piece of the answer that could
// not be produced (a damaged part of the database) and was passed over.
inline constexpr char kSkippedFrame = 'S';

struct Frame {
  char kind = 0;
  std::string payload;
};

// The bytes of one frame.
std::string EncodeFrame(char kind, std::string_view payload);

// Cuts frames out of a byte stream. A frame whose announced payload exceeds
// the limit, or whose kind is unknown, is an error ("request too large",
// "bad frame"), and the stream is unusable afterwards.
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t max_payload) : max_payload_(max_payload) {}
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame, nullopt while more bytes are needed.
  Result<std::optional<Frame>> Next();
  // Bytes received but not yet part of a returned frame.
  size_t pending() const { return buffer_.size() - start_; }

 private:
  size_t max_payload_;
  std::string buffer_;
  size_t start_ = 0;
};

// kConversations: each conversation's number, one a line (for completion).
// The rest serve attached screens (see the top of this file).
enum class Command {
  kSend,
  kExport,
  kSearch,
  kStatus,
  kOutbox,
  kConversations,
  kLogs,
  kAttach,
  kHeads,
  kLines,
  kOutboxAct,
  kShowing,
  kMarkRead,
  kDeleteConversation,
  kFound,
};

enum class OutboxAction { kRetry, kDiscard, kKeep };

struct Request {
  Command command = Command::kStatus;
  // send; search and found: `text` is what to search for, in `numbers` (none: everywhere)
  std::string number;
  std::string text;
  bool queue = false;  // into the outbox, without waiting for the phone
  // export: "jsonl" or "csv", and the numbers (none: all conversations)
  std::string format = "jsonl";
  std::vector<std::string> numbers;
  // status, outbox and search
  bool json = false;
  // logs
  bool clear = false;
  // lines: the conversation `key` as listed at `sequence`, rows [row, row + count)
  std::string key;
  uint64_t sequence = 0;
  uint64_t row = 0;
  uint64_t count = 0;
  // attach: whether the rows of the conversations the screen shows first
  // follow the hello (`count` of them each), and how the screen picks them:
  // `key` was on show when it last ended, its list is in `recent_first`
  // order
  bool pick_first = false;
  bool recent_first = false;
  // outboxAct
  uint64_t id = 0;
  OutboxAction action = OutboxAction::kRetry;
  // showing: which attached screen shows `key` ("" for none), and whether
  // its terminal has the focus; markRead: which screen has read `key`;
  // deleteConversation: `number`
  uint64_t screen = 0;
  bool focus = false;
};

// The JSON payload of a request. Texts that are not valid UTF-8 have each
// bad byte replaced by U+FFFD.
std::string EncodeRequest(const Request& request);

// Reads a request payload. Errors: "bad request: ..." for anything that is
// not a JSON object of the shape above, "unsupported protocol version %d".
Result<Request> ParseRequest(std::string_view payload);

// The end frame's JSON payload: success, or the error's text (and
// "unconfirmed": true for an error coded kNoReply: a send the phone may have
// made, which ParseEnd gives back with that code).
std::string EncodeEnd(const Status& outcome);
// Reads an end frame's payload: the outcome it carries, or "bad answer".
Status ParseEnd(std::string_view payload);

}  // namespace ruvo::control

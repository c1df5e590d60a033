// The events a background service sends to each attached screen, one data
// frame of the "attach" stream each, as JSON (a "lines" request is answered
// with one rows event too):
//
//   {"event":"hello","protocol":5,"program":"ruvo v0.1.3","screen":4,
//    "outbox":[ENTRY...],"unread":{"5551234567":2},"firstRows":2}
//                                         "firstRows": how many rows events
//                                         follow it (the conversations the
//                                         screen shows first)
//   {"event":"received","number":"5551234567","at":NS,"text":"hi"}
//   {"event":"pushHandled","error":""}     how a push ended; "" when stored
//   {"event":"sent","number":"5551234567","at":NS,"text":"hi"}
//   {"event":"outbox","kind":"changed","entry":ENTRY,"at":NS,"status":"..."}
//   {"event":"status","text":"...","logged":NS}
//   {"event":"unread","key":"5551234567","count":0}
//   {"event":"alert","summary":"Jane","body":"hi","bell":false}
//   {"event":"ping"}
//   {"event":"rows","key":"5551234567","sequence":7,"total":900,"row":772,
//    "lines":[[true,MS,"hi"]...]}        rows of a conversation as listed at
//                                         `sequence`: each [sent, ms, text]
//   {"event":"deleted","key":"5551234567"}   a conversation is gone
//
// Times are nanoseconds: since the epoch, except "logged", which is on the
// machine's monotonic clock (the service and its screens share it). ENTRY is
// an outbox entry with all its fields. The hello comes first; a ping comes
// every second, so that each side soon sees the other gone.
//
// Everything here is pure (no I/O) so that it can be tested with tables and
// fuzzed: the screen reads what a broken or hostile service may send.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "outbox/outbox.h"
#include "server/message.h"

namespace ruvo::service {

struct Event {
  enum class Kind {
    kHello,
    kReceived,
    kPushHandled,
    kSent,
    kOutbox,
    kStatus,
    kUnread,
    kAlert,
    kPing,
    kRows,
    kDeleted
  };
  Kind kind = Kind::kPing;

  // hello
  int protocol = 0;
  std::string program;
  uint64_t screen = 0;  // the number the service gave this screen
  std::vector<outbox::Entry> outbox;
  std::map<std::string, int, std::less<>> unread;
  uint64_t first_rows = 0;  // how many rows events come right after

  // received, sent: `number`, `at`, `text`; pushHandled: `text`, the
  // push's error ("" when it was stored)
  std::string number;
  std::chrono::system_clock::time_point at{};
  std::string text;

  // outbox
  outbox::Event change;

  // status: `text`, and when it was logged
  std::chrono::steady_clock::time_point logged{};

  // unread, rows, deleted
  std::string key;
  int count = 0;

  // rows: of `key` as listed at `sequence`, `records` are rows
  // [first_row, ...) of `total` (only sent, received_stamp and text set)
  uint64_t sequence = 0;
  uint64_t total = 0;
  uint64_t first_row = 0;
  std::vector<server::MessageRecord> records;

  // alert: the screen's own notification, or its bell
  std::string summary;
  std::string body;
  bool bell = false;
};

std::string EncodeEvent(const Event& event);

// Reads one event. Errors: "bad event: ..." for anything that is not an
// object of the shapes above. Unknown members are ignored.
Result<Event> DecodeEvent(std::string_view payload);

}  // namespace ruvo::service

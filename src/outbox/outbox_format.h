// The outbox file: every message not yet accepted by the phone, kept beside
// the database as "<database>.outbox".
//
// The file is replaced whole on every change (written to "PATH.tmp", synced,
// renamed), so a reader finds the old contents or the new ones. A CRC-32 over
// everything before it ends the file: a file cut short or changed on disk is
// reported as damaged rather than read as fewer messages.
//
// Byte layout, all integers little-endian:
//
//   offset  size  field
//   0       8     magic "RUVOOUTB"
//   8       4     version (1)
//   12      4     entry count N
//   16      8     the next entry id to hand out
//   24      ...   N entries:
//                   8  id
//                   1  state (0 sending, 1 queued, 2 failed, 3 unconfirmed)
//                   4  attempts that did not reach the phone
//                   8  written   (ms since the epoch: when it was typed)
//                   8  since     (ms: when it entered its state)
//                   8  next try  (ms: queued only, else 0)
//                   8  handed    (ms: when last handed to the phone, else 0)
//                   4+n number, 4+n text, 4+n reason (length, then bytes)
//   end-4   4     CRC-32 (zlib's) of bytes [0, end-4)
//
// Pure functions, safe from any thread; fuzzed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruvo::outbox {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kMagic = "RUVOOUTB";
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kChecksumSize = 4;
// The fixed part of an entry, before its three texts.
inline constexpr size_t kEntryFixedSize = 8 + 1 + 4 + 8 * 4;
static_assert(kEntryFixedSize == 45);

enum class State : uint8_t { kSending = 0, kQueued = 1, kFailed = 2, kUnconfirmed = 3 };

// The word the screen and `ruvo outbox` show for a state.
std::string_view StateName(State state);

struct Entry {
  uint64_t id = 0;
  std::string number;  // as typed
  std::string text;
  State state = State::kQueued;
  // failed: why; queued: why the last try did not reach the phone (empty
  // before the first try); unconfirmed: what went wrong with the reply.
  std::string reason;
  int attempts = 0;
  TimePoint written{};
  TimePoint since{};
  TimePoint next_try{};
  TimePoint handed{};

  bool operator==(const Entry&) const = default;
};

struct OutboxContents {
  uint64_t next_id = 1;
  std::vector<Entry> entries;  // in the order they were written

  bool operator==(const OutboxContents&) const = default;
};

std::string EncodeOutbox(const OutboxContents& contents);
// Fails with ErrorCode::kCorrupt and a text that says what is wrong when the
// bytes are not a whole outbox file of this version.
Result<OutboxContents> DecodeOutbox(std::string_view bytes);

}  // namespace ruvo::outbox

// The message record: one SMS, both as the phone pushes it and as the store
// keeps it, with its stored JSON form, its decoder and the time-stamp
// conversions.
//
// Everything here is a pure function of its arguments (no I/O, no clock, no
// shared state) and safe to call from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo::server {

// One SMS. Field names are those of the record's JSON keys in snake_case
// ("receivedStamp" is received_stamp).
struct MessageRecord {
  // The counterpart's number exactly as given (sender of a received message,
  // recipient of a sent one); never normalised.
  std::string from{};
  std::string text{};
  // Pushed by the phone but never stored: stored records carry 0 here.
  int64_t sent_stamp = 0;
  // Milliseconds since the Unix epoch (UTC); the sort key of a conversation.
  int64_t received_stamp = 0;
  // Pushed by the phone but never stored: stored records carry "" here.
  std::string sim{};
  // True for a message sent from the desktop.
  bool sent = false;

  bool operator==(const MessageRecord&) const = default;
};

// The stored form of `m`: a compact JSON object with the keys "from", "text",
// "sentStamp", "receivedStamp", "sim" and "sent" in that order, zero values
// included. Strings are escaped so that the text is plain ASCII-safe JSON for
// any input bytes: \" \\ \b \f \n \r \t; other controls as \u00xx (lower-case
// hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of valid UTF-8 as \ufffd. Never fails.
std::string EncodeMessage(const MessageRecord& m);

// Appends `text` to `out` as a JSON string (quotes included) with the escapes
// of EncodeMessage.
void AppendJsonString(std::string& out, std::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD,
// the same bytes the stored form marks with \ufffd. Valid text comes back
// unchanged.
std::string ScrubUtf8(std::string_view text);

// Decodes one record (a push body or a stored value). A key matches a field
// by its exact JSON key or, failing that, by the same letters in another
// case; unknown keys (and their values, however nested) are ignored; a
// missing key, or a key whose value is null, leaves the field at zero; the
// body null gives the zero record. A value of the wrong JSON type for its
// field (a string for a number, an integer with a fraction or exponent, an
// integer outside the signed 64-bit range, an object for a string, ...), a
// top-level value other than an object or null, and malformed JSON fail.
// Failure texts begin with "decode message: ".
Result<MessageRecord> DecodeMessage(std::string_view raw);

// DecodeMessage of a body a phone pushed. A phone may send text that is not
// valid UTF-8, or a surrogate escape without its pair ("\ud800"); the SMS
// is still wanted, so each byte that is not part of valid UTF-8 and each
// unpaired surrogate escape is read as U+FFFD. Everything else as
// DecodeMessage.
Result<MessageRecord> DecodePush(std::string_view raw);

// A point in time as the store keeps it: whole milliseconds since the Unix
// epoch. Shown in the local time zone by whoever displays it.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// A millisecond stamp as a point in time. Exact for every int64 value.
inline Time TimeFromMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// A point in time as milliseconds since the epoch.
inline int64_t MillisFromTime(Time t) { return t.time_since_epoch().count(); }

// The millisecond stamp of a clock reading, with the fraction of a
// millisecond dropped towards the past (so 1 ns before the epoch is -1 ms).
inline Time TimeFromClock(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

// The stamps that a clock reading (system_clock: nanoseconds since the
// epoch in 64 bits, about the years 1678 to 2262) can hold exactly.
inline constexpr int64_t kClockMinMillis =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::min())
        .count();
inline constexpr int64_t kClockMaxMillis =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max())
        .count();

// Whether `ms` fits a clock reading.
inline bool FitsClock(int64_t ms) { return ms >= kClockMinMillis && ms <= kClockMaxMillis; }

// A stamp as a clock reading: exact when FitsClock, else the nearest end of
// the clock's range. Never overflows.
inline std::chrono::system_clock::time_point ClockFromTime(Time t) {
  const int64_t ms = std::clamp(MillisFromTime(t), kClockMinMillis, kClockMaxMillis);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(ms)));
}

// A stamp split into whole seconds and a nanosecond part by floored
// division: the nanosecond part is always in [0, 999999999], so -1 ms is
// {-1 s, 999000000 ns}.
struct UnixTime {
  int64_t seconds = 0;
  int64_t nanos = 0;
  bool operator==(const UnixTime&) const = default;
};
UnixTime SplitMillis(int64_t ms);

}  // namespace ruvo::server

// How many SMS a text takes, and how full the last one is: the counter shown
// beside the message being written.
//
// A text goes out in the GSM 7-bit default alphabet when every character is in
// it or in its extension table (the extension characters, such as "€", "[" and
// "{", take two septets each); otherwise the whole text goes out in UCS-2, one
// unit per character of the Basic Multilingual Plane and two (a surrogate pair)
// for any other. One SMS holds 160 septets or 70 units; a text that needs more
// is split into parts of 153 septets or 67 units (the rest of each part carries
// the header that joins them), and no two-septet character or surrogate pair is
// split between parts.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::smscount {

enum class Encoding { kGsm7, kUcs2 };

struct SmsCount {
  Encoding encoding = Encoding::kGsm7;
  int parts = 1;        // at least 1, also for the empty text
  int used = 0;         // septets or units in the last part
  int part_size = 160;  // 160 or 153 septets, 70 or 67 units
};

// Counts `utf8`; an invalid byte counts as U+FFFD (so the text is UCS-2).
SmsCount CountSms(std::string_view utf8);

// "45/160", or with more than one part "12/67 ×3".
std::string FormatSmsCount(const SmsCount& count);

// Septets a character takes in the GSM 7-bit alphabet: 1 in the default
// table, 2 in the extension table, 0 when it is in neither.
int GsmSeptets(char32_t c);

}  // namespace ruvo::smscount

/*
 * Parses the line logger's text back into parts. ParseTimestamp checks the fixed-width date and
 * time using Digits and Expect, which move a shared position forward only when they match.
 * StringToLogLine cuts the header into timestamp, file, line and message and never fails.
 * StdParser then splits a leading level word off the message.
 */
#include "logfilter/log_line.h"

#include <charconv>

namespace ruvo::logfilter {
namespace {

// Reads exactly `width` decimal digits at text[*pos].
bool Digits(std::string_view text, size_t* pos, size_t width, int* out) {
  // The width check comes first so the digit loop stays inside the text, and *pos only moves on
  // success.
  if (*pos + width > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *pos += width;
  *out = value;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not; month must already be in 1..12
  // because it indexes kDays directly.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Go-style Atoi: optional sign and decimal digits within 64 bits; 0 otherwise.
int64_t AtoiOrZero(std::string_view text) {
  // One leading '+' is stripped here because from_chars accepts only '-'; a second '+', as in
  // "++5", gives 0.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return 0;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow, as in "99999999999999999999", gives result_out_of_range, and trailing text, as in
  // "3x", leaves end short; both give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

bool ParseTimestamp(std::string_view text, Timestamp* out) {
  Timestamp t;
  size_t pos = 0;
  if (!Digits(text, &pos, 4, &t.year) || !Expect(text, &pos, '/') ||
      !Digits(text, &pos, 2, &t.month) || !Expect(text, &pos, '/') ||
      !Digits(text, &pos, 2, &t.day) || !Expect(text, &pos, ' ') ||
      !Digits(text, &pos, 2, &t.hour) || !Expect(text, &pos, ':') ||
      !Digits(text, &pos, 2, &t.minute) || !Expect(text, &pos, ':') ||
      !Digits(text, &pos, 2, &t.second)) {
    return false;
  }
  if (pos < text.size()) {
    // A fraction of a second: "." and at least one digit; nanoseconds keep
    // the first nine digits.
    if (!Expect(text, &pos, '.') || pos == text.size()) return false;
    // The first fraction digit counts tenths of a second, so ".123456" gives 123456000; after nine
    // digits scale is 0, so further digits must still be digits but add nothing.
    int64_t scale = 100000000;
    for (; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (c < '0' || c > '9') return false;
      t.nanosecond += (c - '0') * scale;
      scale /= 10;
    }
  }
  // The month check runs before DaysInMonth, whose table needs 1..12; seconds stop at 59, and the
  // four-digit year is not checked.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return false;
  }
  *out = t;
  return true;
}

LogLine StringToLogLine(std::string_view text) {
  LogLine line;
  // The date and time are the first two space-separated pieces.
  std::string_view rest = text;
  const size_t first = text.find(' ');
  if (first != std::string_view::npos) {
    const size_t second = text.find(' ', first + 1);
    const size_t end = second == std::string_view::npos ? text.size() : second;
    Timestamp t;
    if (ParseTimestamp(text.substr(0, end), &t)) line.timestamp = t;
    // The first two pieces are skipped whether or not they parse; rest keeps the space before the
    // path, which is why file starts with one; with a single space, as in "two pieces", rest is
    // empty.
    rest = text.substr(end);
  }

  // " /path/file.cc:12: message"
  const size_t colon_space = rest.find(": ");
  if (colon_space == std::string_view::npos) {
    // No source position: the message is what follows the separating space.
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    line.message = std::string(rest);
    return line;
  }
  const std::string_view file_part = rest.substr(0, colon_space);
  const size_t last_colon = file_part.rfind(':');
  if (last_colon == std::string_view::npos) {
    line.file = std::string(file_part);
  } else {
    line.file = std::string(file_part.substr(0, last_colon));
    line.line = AtoiOrZero(file_part.substr(last_colon + 1));
  }
  line.message = std::string(rest.substr(colon_space + 2));
  return line;
}

Parsed StdParser(std::string_view message) {
  const size_t colon = message.find(':');
  // colon > 3 demands a word of four or more characters, so "Off:" stays unparsed though
  // StringToLevel knows "off"; only the first colon counts.
  if (colon != std::string_view::npos && colon > 3) {
    const Level level = StringToLevel(message.substr(0, colon));
    if (level != Level::kUndefined) {
      std::string_view rest = message.substr(colon + 1);
      while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      return {level, std::string(rest)};
    }
  }
  return {Level::kUndefined, std::string(message)};
}

}  // namespace ruvo::logfilter

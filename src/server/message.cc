#include "server/message.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/format.h"

namespace ruvo::server {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first
// byte does not begin one (stray continuation byte, overlong form, surrogate,
// code point above U+10FFFF, truncated sequence).
size_t ValidUtf8Length(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// True for the bytes the encoder cannot copy as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;  // checked for validity and U+2028/9
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void AppendInt(std::string& out, int64_t n) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Work on the unsigned magnitude so that INT64_MIN does not overflow.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < 0) *--p = '-';
  out.append(p, end);
}

enum class Field { kNone, kFrom, kText, kSentStamp, kReceivedStamp, kSim, kSent };

struct FieldName {
  std::string_view key;
  Field field;
};
constexpr FieldName kFields[] = {
    {"from", Field::kFrom},
    {"text", Field::kText},
    {"sentStamp", Field::kSentStamp},
    {"receivedStamp", Field::kReceivedStamp},
    {"sim", Field::kSim},
    {"sent", Field::kSent},
};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// True when `key` spells `name` (an ASCII field key) with letters in any case
// under Unicode simple case folding, which also maps U+017F (long s) to s and
// U+212A (Kelvin sign) to k.
bool FoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    want = LowerAscii(want);
    if (i < key.size() && LowerAscii(key[i]) == want) {
      i += 1;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Field MatchField(std::string_view key) {
  for (const FieldName& f : kFields) {
    if (key == f.key) return f.field;
  }
  for (const FieldName& f : kFields) {
    if (FoldEqual(key, f.key)) return f.field;
  }
  return Field::kNone;
}

// Streams the parser's events into one message, so that no document tree is
// built and unknown values are skipped without being kept.
class MessageReader {
 public:
  using Json = nlohmann::json;
  using Integer = Json::number_integer_t;
  using Unsigned = Json::number_unsigned_t;
  using Float = Json::number_float_t;
  using Text = Json::string_t;
  using Binary = Json::binary_t;

  MessageRecord& record() { return record_; }
  const std::optional<std::string>& failure() const { return failure_; }

  bool null() { return true; }  // null leaves the record or the field as it is
  bool boolean(bool v) {
    if (depth_ == 0) return TopLevelScalar("a boolean");
    if (Ignored()) return true;
    if (field_ != Field::kSent) return WrongType("a boolean");
    record_.sent = v;
    return true;
  }
  bool number_integer(Integer v) {
    if (depth_ == 0) return TopLevelScalar("a number");
    if (Ignored()) return true;
    return SetInteger(v, std::to_string(v));
  }
  bool number_unsigned(Unsigned v) {
    if (depth_ == 0) return TopLevelScalar("a number");
    if (Ignored()) return true;
    if (v > static_cast<Unsigned>(INT64_MAX)) return WrongType("the number " + std::to_string(v));
    return SetInteger(static_cast<int64_t>(v), std::to_string(v));
  }
  // Numbers with a fraction or an exponent, and integers too large for 64
  // bits, arrive here.
  bool number_float(Float, const Text& lexeme) {
    if (depth_ == 0) return TopLevelScalar("a number");
    if (Ignored()) return true;
    return WrongType("the number " + lexeme);
  }
  bool string(Text& v) {
    if (depth_ == 0) return TopLevelScalar("a string");
    if (Ignored()) return true;
    switch (field_) {
      case Field::kFrom: record_.from = std::move(v); return true;
      case Field::kText: record_.text = std::move(v); return true;
      case Field::kSim: record_.sim = std::move(v); return true;
      default: return WrongType("a string");
    }
  }
  bool binary(Binary&) { return Fail("binary data"); }  // JSON text never has it
  bool start_object(std::size_t) { return Open("an object"); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return TopLevelScalar("an array");
    return Open("an array");
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(Text& k) {
    if (depth_ == 1) {
      field_ = MatchField(k);
      key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t tag = what.find("] ");
        !what.empty() && what[0] == '[' && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    return Fail(std::string(what));
  }

 private:
  // True for a value that no field takes: one nested inside another value,
  // or the value of an unknown key.
  bool Ignored() const { return depth_ != 1 || field_ == Field::kNone; }
  bool IsIntegerField() const {
    return field_ == Field::kSentStamp || field_ == Field::kReceivedStamp;
  }

  bool SetInteger(int64_t v, const std::string& lexeme) {
    switch (field_) {
      case Field::kSentStamp: record_.sent_stamp = v; return true;
      case Field::kReceivedStamp: record_.received_stamp = v; return true;
      default: return WrongType("the number " + lexeme);
    }
  }

  bool Open(const char* what) {
    if (depth_ == 1 && field_ != Field::kNone) return WrongType(what);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool TopLevelScalar(const char* what) {
    return Fail(Sprintf("cannot decode %s into a message record", what));
  }
  bool WrongType(const std::string& what) {
    const char* want = IsIntegerField()         ? "a signed 64-bit integer"
                       : field_ == Field::kSent ? "a boolean"
                                                : "a string";
    return Fail(Sprintf("%s must be %s, not %s", Quote(key_), want, what));
  }
  bool Fail(std::string text) {
    if (!failure_) failure_ = std::move(text);
    return false;
  }

  MessageRecord record_;
  int depth_ = 0;
  Field field_ = Field::kNone;
  std::string key_;
  std::optional<std::string> failure_;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = ValidUtf8Length(text.substr(i));
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool separator = n == 3 && c == 0xE2 &&
                             static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(text.substr(run, i - run));
      if (separator) {
        out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append("\\ufffd");
        i += 1;
      }
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:  // other controls and < > &
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string EncodeMessage(const MessageRecord& m) {
  std::string out;
  out.reserve(80 + m.from.size() + m.text.size() + m.sim.size());
  out.append("{\"from\":");
  AppendJsonString(out, m.from);
  out.append(",\"text\":");
  AppendJsonString(out, m.text);
  out.append(",\"sentStamp\":");
  AppendInt(out, m.sent_stamp);
  out.append(",\"receivedStamp\":");
  AppendInt(out, m.received_stamp);
  out.append(",\"sim\":");
  AppendJsonString(out, m.sim);
  out.append(m.sent ? ",\"sent\":true}" : ",\"sent\":false}");
  return out;
}

Result<MessageRecord> DecodeMessage(std::string_view raw) {
  MessageReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(raw, &reader);
  } catch (const std::exception& e) {
    return Error(Sprintf("decode message: %s", e.what()));
  }
  if (!ok) {
    return Error(Sprintf("decode message: %s", reader.failure().value_or("invalid JSON")),
                 ErrorCode::kCorrupt);
  }
  return std::move(reader.record());
}

namespace {

bool IsHex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return false;
  for (size_t i = at; i < at + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The value of the \uXXXX escape at `at` (the backslash), or -1.
long EscapeAt(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u' || !IsHex4(s, at + 2)) return -1;
  return std::strtol(std::string(s.substr(at + 2, 4)).c_str(), nullptr, 16);
}

// `raw` with every unpaired surrogate escape replaced by \ufffd; nullopt
// when there is none. Escaped backslashes are stepped over, so "\\ud800"
// (a backslash and the letters) stays.
std::optional<std::string> PairSurrogates(std::string_view raw) {
  std::optional<std::string> out;
  size_t copied = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    const long unit = EscapeAt(raw, i);
    if (unit < 0) {
      ++i;  // an escape of one character (an escaped backslash among them)
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const long next = EscapeAt(raw, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace();
      out->append(raw.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(raw.substr(copied));
  return out;
}

}  // namespace

Result<MessageRecord> DecodePush(std::string_view raw) {
  // The JSON syntax is ASCII, so repairing the bytes of the whole body
  // repairs those of its strings and leaves the rest alone.
  std::string scrubbed = ScrubUtf8(raw);
  if (std::optional<std::string> paired = PairSurrogates(scrubbed)) scrubbed = std::move(*paired);
  return DecodeMessage(scrubbed);
}

UnixTime SplitMillis(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {  // floor towards the past, keep the nanosecond part positive
    seconds -= 1;
    rest += 1000;
  }
  return {seconds, rest * 1'000'000};
}

std::string ScrubUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const size_t n = ValidUtf8Length(text.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace ruvo::server

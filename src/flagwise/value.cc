/*
 * Gives the Value variant its type names, list access and plain-text rendering, splits UTF-8 into
 * code points, and turns command-line text into typed Values. The list helpers treat a scalar as a
 * one-element list, so PlainText and other callers can walk either kind the same way. Durations
 * are int64 nanoseconds, parsed from and printed as unit strings such as "1h30m0s", with overflow
 * checked at each step. ConvertText picks a parser by type name and returns a Value or an Error
 * that describes the bad input.
 */
#include "flagwise/value.h"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/format.h"

namespace ruvo::flagwise {
namespace {

template <typename T>
constexpr std::string_view ScalarName() {
  if constexpr (std::is_same_v<T, bool>) return kTypeBool;
  if constexpr (std::is_same_v<T, int64_t>) return kTypeInt;
  if constexpr (std::is_same_v<T, double>) return kTypeFloat;
  if constexpr (std::is_same_v<T, std::string>) return kTypeString;
  if constexpr (std::is_same_v<T, Duration>) return kTypeDuration;
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

std::string ScalarPlain(const Value& v);

}  // namespace

// A list is named "[]" followed by its element's name, e.g. "[]Duration"; QualifiedTypeName and
// PadOut rely on that prefix.
std::string TypeName(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsVector<V>::value) {
          return "[]" + std::string(ScalarName<typename IsVector<V>::Element>());
        } else {
          return std::string(ScalarName<V>());
        }
      },
      value);
}

std::string QualifiedTypeName(const Value& value) {
  std::string name = TypeName(value);
  if (name == kTypeDuration) return "time.Duration";
  if (name == "[]Duration") return "[]time.Duration";
  return name;
}

// Relies on the variant's order: alternatives from index 5 on are the vectors, so the five scalar
// alternatives must stay first.
bool IsList(const Value& value) { return value.index() >= 5; }

size_t ListSize(const Value& value) {
  return std::visit(
      [](const auto& v) -> size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsVector<V>::value) {
          return v.size();
        } else {
          return 1;
        }
      },
      value);
}

// i must be below ListSize, because nothing checks the bound. A scalar returns itself whatever i
// is, which matches ListSize's count of 1.
Value ListElement(const Value& value, size_t i) {
  return std::visit(
      [i](const auto& v) -> Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsVector<V>::value) {
          return Value(typename IsVector<V>::Element(v[i]));
        } else {
          return Value(v);
        }
      },
      value);
}

// Gives the default-constructed element: false, 0, 0.0, an empty string or a zero Duration; for a
// list it gives the zero of the element type.
Value ZeroOfElement(const Value& value) {
  return std::visit(
      [](const auto& v) -> Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsVector<V>::value) {
          return Value(typename IsVector<V>::Element{});
        } else {
          return Value(V{});
        }
      },
      value);
}

// Succeeds only when list holds a vector and element holds exactly that vector's element type; no
// conversion is tried, so an int64_t is never appended to a vector of double.
bool AppendToList(Value& list, const Value& element) {
  return std::visit(
      [&element](auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsVector<V>::value) {
          using E = typename IsVector<V>::Element;
          if (const E* e = std::get_if<E>(&element)) {
            v.push_back(*e);
            return true;
          }
        }
        return false;
      },
      list);
}

Value AsList(const Value& single) {
  return std::visit(
      [](const auto& v) -> Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsVector<V>::value) {
          return Value(v);
        } else {
          return Value(std::vector<V>{v});
        }
      },
      single);
}

bool SameValue(const Value& a, const Value& b) { return a.index() == b.index() && a == b; }

// Formats in the manner of "%g" with shortest round-trip digits. Traced through the code: 0.25 has
// digits "25" and exp10 -1 and prints "0.25"; 100 prints "100"; 1.5e6 prints "1.5e+06"; 1e-7
// prints "1e-07".
std::string FormatFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  // Shortest round-trip digits, in scientific form "d.ddde±XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so that sign is skipped for positive exponents,
  // while a '-' is left for it to read.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp10 + 1;  // position of the decimal point within the digits
  int eprec = 6;
  // With fewer than six digits that cover at least the integer part (nd >= dp), eprec becomes nd,
  // which is always above exp10, so only exp10 < -4 can still choose the exponent form; 12.5
  // (digits "125", dp 2) prints "12.5".
  if (eprec > nd && nd >= dp) eprec = nd;
  if (exp10 < -4 || exp10 >= eprec) {
    std::string out = sign + digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += exp10 < 0 ? "e-" : "e+";
    const int mag = std::abs(exp10);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  // dp <= 0 means the value is below 1: 0.0012 has digits "12" and dp -2, so it prints "0.0012".
  // When dp >= nd, zeros are padded before the point; otherwise the point splits the digits.
  if (dp <= 0) return sign + "0." + std::string(-dp, '0') + digits;
  if (dp >= nd) return sign + digits + std::string(dp - nd, '0');
  return sign + digits.substr(0, dp) + "." + digits.substr(dp);
}

namespace {

std::string ScalarPlain(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<V, double>) {
          return FormatFloat(x);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<V, Duration>) {
          return FormatDuration(x);
        } else {
          return "";
        }
      },
      v);
}

}  // namespace

std::string PlainText(const Value& value) {
  if (!IsList(value)) return ScalarPlain(value);
  std::string out = "[";
  const size_t n = ListSize(value);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += ScalarPlain(ListElement(value, i));
  }
  return out + "]";
}

// Splits text into UTF-8 code points without copying. Each byte that does not start a well-formed
// sequence, including a sequence cut short at the end, becomes a piece of its own, so the pieces
// joined in order always give back the input.
std::vector<std::string_view> SplitCodePoints(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
    }
    if (len > 1) {
      bool valid = i + len <= text.size();
      for (size_t k = 1; valid && k < len; ++k) {
        valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (valid) {
        // No overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0) || (b0 == 0xF0 && b1 < 0x90) ||
            (b0 == 0xF4 && b1 >= 0x90)) {
          valid = false;
        }
      }
      if (!valid) len = 1;
    }
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// ---- Durations ----

namespace {

// Unit sizes in nanoseconds. A magnitude of kMaxMagnitude is accepted only for negative values;
// positive results are held to 2^63 - 1.
constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits into *v; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t* v) {
  size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Comparing with kMaxMagnitude / 10 before multiplying keeps x * 10 from wrapping, and the
    // second check catches the added digit; with no digits it returns true with *v = 0.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  *v = x;
  s.remove_prefix(i);
  return true;
}

// Reads the digits of a fraction; digits past what fits are read and dropped.
void LeadingFraction(std::string_view& s, uint64_t* v, double* scale) {
  size_t i = 0;
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once another digit could push x past the int64 range, the remaining digits are consumed but
    // ignored and scale stops growing, so frac / scale stays the value of the kept digits; ".5"
    // gives frac 5 and scale 10.
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    sc *= 10;
  }
  *v = x;
  *scale = sc;
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, which ParseDuration treats as the error case; micro accepts both
// "us" and the two-byte micro sign.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\xC2\xB5s") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

}  // namespace

// Reads an optional sign, then one or more number-unit pairs with no separators, and adds the
// nanoseconds of each pair; "1h30m" gives 3600e9 + 1800e9 = 5400e9 ns, and "1.5h" gives 3600e9 + 5
// * (3600e9 / 10) = 5400e9 ns.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = Quote(text);
  const Error invalid(Sprintf("invalid duration %s", quoted));
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only value allowed without a unit; an empty string or a
  // lone sign is invalid.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid;
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, &v)) return invalid;
    const bool pre = before != s.size();
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, &frac, &scale);
      post = before != s.size();
    }
    // A number needs digits before or after the point, so "." alone is invalid while ".5s" and
    // "5.s" are accepted.
    if (!pre && !post) return invalid;
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    // The unit is every character up to the next digit or point, so finding none here means the
    // number had no unit.
    if (i == 0) return Error(Sprintf("missing unit in duration %s", quoted));
    const std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit_nanos = UnitNanos(unit);
    if (unit_nanos == 0) {
      return Error(Sprintf("unknown unit %s in duration %s", Quote(unit), quoted));
    }
    // The whole-unit part is checked before scaling so that the multiply cannot wrap; the fraction
    // is then added in double arithmetic and truncated toward zero.
    if (v > kMaxMagnitude / unit_nanos) return invalid;
    v *= unit_nanos;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit_nanos) / scale));
      if (v > kMaxMagnitude) return invalid;
    }
    total += v;
    // The running total may reach 2^63 so that the most negative Duration can be parsed; a
    // positive total is held to 2^63 - 1 after the loop.
    if (total > kMaxMagnitude) return invalid;
  }
  // Negating in unsigned arithmetic before the cast turns a total of 2^63 into the int64 minimum
  // without signed overflow.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid;
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v with `prec` digits into the tail of buf (ending
// at w), dropping trailing zeros and the point when nothing is left.
size_t FormatFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits are taken from the least significant end, and trailing zeros of the fraction are
  // skipped until the first nonzero digit; 1500000 with prec 6 writes ".5" and leaves 1 in *rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Builds the text right to left in buf, which is long enough for the longest result; the magnitude
// is taken in unsigned arithmetic, so the int64 minimum formats too.
std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    // Below one second: a single unit with a fraction ("1.5ms").
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // "µ" is two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // 1.5ms is 1500000 ns: prec 6 writes ".5", then the integer part 1 follows, giving "1.5ms";
    // below a microsecond prec is 0, so the count prints whole, as in "750ns".
    w = FormatFraction(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    // From one second up, seconds carry up to nine fraction digits, and minutes and hours appear
    // only when nonzero: 90 minutes gives "1h30m0s" and 61 seconds gives "1m1s"; hours are never
    // folded into a larger unit.
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---- Conversion from command-line text ----

namespace {

// Only these twelve spellings are accepted; anything else, an empty string included, is a syntax
// error.
Result<Value> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True")
    return Value(true);
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return Value(false);
  }
  return Error("invalid syntax");
}

// Accepts an optional sign and decimal digits only, within -2^63 to 2^63 - 1;
// "9223372036854775808" is out of range, but with a leading '-' it is accepted.
Result<Value> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error("invalid syntax");
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return Error("invalid syntax");
    if (magnitude > kMaxMagnitude / 10) return Error("value out of range");
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > kMaxMagnitude) return Error("value out of range");
  }
  if (!negative && magnitude == kMaxMagnitude) return Error("value out of range");
  return Value(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
}

// Only a is folded to lower case, so b must already be lower case; every caller passes a lowercase
// literal.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Only the three named words and text that starts with a digit or a point reach strtod_l, and the
// whole string must be consumed, so "1.5x" and " 2" both fail.
Result<Value> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return Error("invalid syntax");
  const bool word =
      EqualsFold(body, "inf") || EqualsFold(body, "infinity") || EqualsFold(body, "nan");
  // Only numbers and the three words; this also keeps strtod from skipping
  // leading white space or reading "nan(...)".
  if (!word && !(IsDigit(body[0]) || body[0] == '.')) return Error("invalid syntax");
  // The "C" locale keeps "." the decimal point whatever the user's locale is.
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a NUL-terminated string, which a string_view does not promise, so the text is
  // copied first.
  const std::string copy(s);
  char* end = nullptr;
  errno = 0;
  const double x = strtod_l(copy.c_str(), &end, kCLocale);
  if (end != copy.c_str() + copy.size()) return Error("invalid syntax");
  // Only overflow to infinity is an error; an underflowing result that sets ERANGE is still
  // returned.
  if (errno == ERANGE && std::isinf(x)) return Error("value out of range");
  return Value(x);
}

}  // namespace

// Chooses the parser by type name: strings pass through unchanged, parse errors come back as their
// Error, and any type name not listed here gives an "unknown type" error.
Result<Value> ConvertText(std::string_view type, std::string_view text) {
  if (type == kTypeString) return Value(std::string(text));
  if (type == kTypeBool) return ParseBool(text);
  if (type == kTypeInt) return ParseInt(text);
  if (type == kTypeFloat) return ParseFloat(text);
  if (type == kTypeDuration) {
    Result<Duration> d = ParseDuration(text);
    if (!d.ok()) return d.error();
    return Value(*d);
  }
  return Error("unknown type " + std::string(type));
}

}  // namespace ruvo::flagwise

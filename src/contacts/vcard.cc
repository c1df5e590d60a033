#include "contacts/vcard.h"

#include <iconv.h>
#include <vf_iface.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace ruvo::contacts {
namespace {

// The library keeps the state of a property search in one global pointer.
std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without white space at either end.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// True when the last line of `text` (white space trimmed) is "END:VCARD".
bool EndsWithEndLine(std::string_view text) {
  text = Trim(text);
  const size_t newline = text.find_last_of("\r\n");
  std::string_view last = newline == std::string_view::npos ? text : text.substr(newline + 1);
  return EqualsIgnoringCase(Trim(last), "END:VCARD");
}

// `text` with the empty group names taken out of every line's property
// name (".TEL", "a..TEL" become "TEL", "a.TEL"): the library crashes on an
// empty group. A property name ends at the first ":" or ";" of its line.
// Continuation lines start with white space and are left alone; so are
// quoted-printable continuations, whose encoders write a leading "." as "=2E".
std::string WithoutEmptyGroups(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_name = true;    // still in the current line's property name
  bool after_dot = true;  // at the start of the name or right after a "."
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      in_name = true;
      after_dot = true;
    } else if (in_name) {
      if (c == '.' && after_dot) continue;
      if (c == ':' || c == ';' || ((c == ' ' || c == '\t') && after_dot && out.size() > 0 &&
                                   (out.back() == '\n' || out.back() == '\r'))) {
        in_name = false;
      }
      after_dot = c == '.';
    }
    out += c;
  }
  return out;
}

// `bytes` in `charset` converted to UTF-8; nullopt when the conversion is not
// known or the bytes do not fit it.
std::optional<std::string> ToUtf8(std::string_view bytes, const char* charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  std::string out(in.size() * 4 + 4, '\0');
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t done = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// Appends the UTF-8 encoding of code point `cp`.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `text` as valid UTF-8 fit for one line on a screen: every byte that starts
// no well-formed sequence becomes U+FFFD, control characters (C0, DEL, C1)
// and runs of white space become a single space, both ends trimmed.
std::string CleanName(std::string_view text) {
  std::string out;
  bool pending_space = false;
  auto emit = [&](uint32_t cp) {
    const bool space = cp < 0x20 || cp == ' ' || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
    if (space) {
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    AppendUtf8(out, cp);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      emit(0xFFFD);
      ++i;
      continue;
    }
    emit(cp);
    i += len;
  }
  return out;
}

// Undoes the backslash escapes of vCard 3.0 and 4.0 values ("\," "\;" "\\"
// "\n"); a backslash before anything else stays, as 2.1 files use it freely.
std::string Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == ',' || next == ';' || next == '\\') {
        out += next;
        ++i;
        continue;
      }
      if (next == 'n' || next == 'N') {
        out += '\n';
        ++i;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

// The value parts of a property as the library split them at each ";" (an
// empty part is nullptr), without their escapes undone; empty for a binary
// value. Only valid while the library's object lives and its mutex is held.
std::vector<std::string> RawParts(VF_PROP_T* prop) {
  void* value = nullptr;
  uint32_t count = 0;
  vf_encoding_t encoding = VF_ENC_UNKNOWN;
  std::vector<std::string> parts;
  if (!vf_get_prop_value(prop, &value, &count, &encoding)) return parts;
  if (encoding != VF_ENC_7BIT && encoding != VF_ENC_QUOTEDPRINTABLE) return parts;
  for (uint32_t i = 0; i < count; ++i) {
    const char* part = vf_get_prop_value_string(prop, i);
    std::string text = part == nullptr ? "" : part;
    // The library also splits at an escaped "\;": join such parts again.
    size_t backslashes = 0;
    if (!parts.empty()) {
      const std::string& last = parts.back();
      while (backslashes < last.size() && last[last.size() - 1 - backslashes] == '\\') ++backslashes;
    }
    if (backslashes % 2 == 1) {
      parts.back() += ";" + text;
    } else {
      parts.push_back(std::move(text));
    }
  }
  return parts;
}

// The value parts of a property, converted from its CHARSET to UTF-8 when
// it names another one, and unescaped.
std::vector<std::string> ValueParts(VF_PROP_T* prop) {
  const char* charset = vf_find_charset(prop);
  const bool convert = charset != nullptr && !EqualsIgnoringCase(charset, "UTF-8") &&
                       !EqualsIgnoringCase(charset, "UTF8") && !EqualsIgnoringCase(charset, "US-ASCII");
  std::vector<std::string> parts;
  for (std::string& text : RawParts(prop)) {
    if (convert) {
      if (std::optional<std::string> utf8 = ToUtf8(text, charset)) text = std::move(*utf8);
    }
    parts.push_back(Unescape(text));
  }
  return parts;
}

// The first property named `name` in `card`, or nullptr.
VF_PROP_T* FindProperty(VF_OBJECT_T* card, const char* name) {
  VF_PROP_T* prop = nullptr;
  if (!vf_get_property(&prop, card, VFGP_FIND, nullptr, name, nullptr)) return nullptr;
  return prop;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string CardName(VF_OBJECT_T* card) {
  if (VF_PROP_T* fn = FindProperty(card, "FN")) {
    // An unescaped ";" in FN split the value; it belongs to the name.
    std::string name = CleanName(Join(ValueParts(fn), ";"));
    if (!name.empty()) return name;
  }
  if (VF_PROP_T* n = FindProperty(card, "N")) {
    // N is family;given;additional;prefixes;suffixes.
    std::vector<std::string> parts = ValueParts(n);
    parts.resize(5);
    std::string name = CleanName(Join({parts[3], parts[1], parts[2], parts[0], parts[4]}, " "));
    if (!name.empty()) return name;
  }
  if (VF_PROP_T* org = FindProperty(card, "ORG")) {
    std::string name = CleanName(Join(ValueParts(org), ", "));
    if (!name.empty()) return name;
  }
  return "";
}

std::vector<std::string> CardNumbers(VF_OBJECT_T* card) {
  std::vector<std::string> numbers;
  VF_PROP_T* prop = nullptr;
  if (!vf_get_property(&prop, card, VFGP_FIND, nullptr, "TEL", nullptr)) return numbers;
  do {
    // A "tel:" URI's parameters (";ext=102") come as further parts.
    const char* first = vf_get_prop_value_string(prop, 0);
    if (first == nullptr) continue;
    std::string_view number = Trim(first);
    if (number.size() >= 4 && EqualsIgnoringCase(number.substr(0, 4), "tel:")) number.remove_prefix(4);
    if (!number.empty()) numbers.emplace_back(number);
  } while (vf_get_next_property(&prop));
  return numbers;
}

}  // namespace

Result<std::vector<Card>> ParseVCards(std::string_view text) {
  // A byte order mark is not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (Trim(text).empty()) return std::vector<Card>();

  std::lock_guard<std::mutex> lock(LibraryMutex());
  VF_OBJECT_T* objects = nullptr;
  VF_PARSER_T* parser = nullptr;
  if (!vf_parse_init(&parser, &objects)) return Error("out of memory");
  std::string buffer = WithoutEmptyGroups(text);  // the library takes a writable buffer
  const bool text_ok = vf_parse_text(parser, buffer.data(), static_cast<int>(buffer.size()));
  const bool end_ok = vf_parse_end(parser);

  std::vector<Card> cards;
  size_t vcards = 0;
  for (VF_OBJECT_T* card = objects; card != nullptr;) {
    const char* type = vf_get_object_type(card);
    if (type != nullptr && EqualsIgnoringCase(type, "VCARD")) {
      ++vcards;
      Card parsed{CardName(card), CardNumbers(card)};
      if (!parsed.name.empty() && !parsed.numbers.empty()) cards.push_back(std::move(parsed));
    }
    if (!vf_get_next_object(&card)) break;
  }
  if (objects != nullptr) vf_delete_object(objects, TRUE);

  if (vcards == 0) return Error("not a vCard file", ErrorCode::kCorrupt);
  if (!text_ok || !end_ok) return Error("damaged vCard data", ErrorCode::kCorrupt);
  if (!EndsWithEndLine(text)) return Error("cut off in the middle of a card", ErrorCode::kCorrupt);
  return cards;
}

}  // namespace ruvo::contacts

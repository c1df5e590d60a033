#include "contacts/vcard.h"

#include <iconv.h>

#include <cstring>
#include <utility>

#include "common/utf8.h"

namespace ruvo::contacts {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualsIgnoringCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quoted-printable undone. A "=" that starts no escape stays as written:
// exporters are not strict about it, and a name with a stray "=" still reads.
std::string DecodeQuotedPrintable(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '=' && i + 2 < value.size()) {
      const int high = HexValue(value[i + 1]);
      const int low = HexValue(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

// `text` as valid UTF-8 fit for one line on a screen: every byte that starts
// no well-formed sequence becomes U+FFFD, control characters (C0, DEL, C1)
// and runs of white space become a single space, both ends trimmed.
std::string CleanName(std::string_view text) {
  std::string out;
  bool pending_space = false;
  while (!text.empty()) {
    size_t len = 0;
    const char32_t cp = DecodeUtf8(text, len);
    text.remove_prefix(len);
    const bool space = cp < 0x20 || cp == ' ' || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
    if (space) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    AppendUtf8(cp, out);
  }
  return out;
}

// The value's components, split at each ";" that no backslash escapes, with
// the escapes of 3.0 and 4.0 undone ("\," "\;" "\\" "\n"). A backslash before
// anything else stays, as 2.1 files use it freely.
std::vector<std::string> SplitAndUnescape(std::string_view value) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == ',' || next == ';' || next == '\\') {
        parts.back() += next;
        ++i;
        continue;
      }
      if (next == 'n' || next == 'N') {
        parts.back() += '\n';
        ++i;
        continue;
      }
    }
    if (c == ';') {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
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

// One property line taken apart: "item1.TEL;TYPE=CELL:+1 555" has the name
// "TEL", the parameters "TYPE=CELL" and the value "+1 555".
struct Property {
  std::string_view name;
  std::string_view params;  // between the name and the value's ":"
  std::string_view value;
};

// nullopt for a line without ":" (not a property).
std::optional<Property> SplitProperty(std::string_view line) {
  size_t name_end = 0;
  while (name_end < line.size() && line[name_end] != ';' && line[name_end] != ':') ++name_end;
  if (name_end == line.size()) return std::nullopt;
  Property prop;
  prop.name = line.substr(0, name_end);
  // A group ("item1.", or one left empty as in ".TEL") is not part of the name.
  if (const size_t dot = prop.name.rfind('.'); dot != std::string_view::npos)
    prop.name.remove_prefix(dot + 1);
  prop.name = Trim(prop.name);
  size_t colon = name_end;
  if (line[name_end] == ';') {
    // A ":" inside a quoted parameter value (4.0) does not end the parameters.
    bool quoted = false;
    for (colon = name_end + 1; colon < line.size(); ++colon) {
      if (line[colon] == '"') quoted = !quoted;
      if (line[colon] == ':' && !quoted) break;
    }
    if (colon >= line.size()) return std::nullopt;
    prop.params = line.substr(name_end + 1, colon - name_end - 1);
  }
  prop.value = line.substr(colon + 1);
  return prop;
}

// What a property's parameters say about reading its value.
struct ValueForm {
  bool quoted_printable = false;
  bool binary = false;  // base64 (a photo, a sound): not text
  std::string charset;  // "" for UTF-8 or none given
  std::string type;     // the first kind TYPE names, lower case ("cell")
};

// The first kind of a TYPE value ("CELL,VOICE", "pref,home") that tells one
// number from another; "pref" and "voice" say nothing of that.
std::string FirstKind(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view kind = Trim(value.substr(0, comma));
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (kind.empty() || EqualsIgnoringCase(kind, "PREF") || EqualsIgnoringCase(kind, "VOICE"))
      continue;
    std::string lower(kind);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  return "";
}

ValueForm ReadParams(std::string_view params) {
  ValueForm form;
  while (!params.empty()) {
    // Parameters are separated by ";" outside quotes.
    size_t end = 0;
    bool quoted = false;
    for (; end < params.size(); ++end) {
      if (params[end] == '"') quoted = !quoted;
      if (params[end] == ';' && !quoted) break;
    }
    std::string_view param = Trim(params.substr(0, end));
    params.remove_prefix(end < params.size() ? end + 1 : end);
    std::string_view key = param, value = param;
    if (const size_t eq = param.find('='); eq != std::string_view::npos) {
      key = Trim(param.substr(0, eq));
      value = Trim(param.substr(eq + 1));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // 2.1 allows the bare value ("TEL;QUOTED-PRINTABLE:...").
    if (EqualsIgnoringCase(key, "ENCODING") || EqualsIgnoringCase(key, value)) {
      if (EqualsIgnoringCase(value, "QUOTED-PRINTABLE")) {
        form.quoted_printable = true;
      } else if (EqualsIgnoringCase(value, "B") || EqualsIgnoringCase(value, "BASE64")) {
        form.binary = true;
      } else if (key == value && form.type.empty() && !EqualsIgnoringCase(value, "8BIT") &&
                 !EqualsIgnoringCase(value, "7BIT")) {
        // 2.1 names the kind bare ("TEL;CELL:..."), later versions as TYPE.
        form.type = FirstKind(value);
      }
    } else if (EqualsIgnoringCase(key, "TYPE")) {
      if (form.type.empty()) form.type = FirstKind(value);
    } else if (EqualsIgnoringCase(key, "CHARSET")) {
      if (!EqualsIgnoringCase(value, "UTF-8") && !EqualsIgnoringCase(value, "UTF8") &&
          !EqualsIgnoringCase(value, "US-ASCII"))
        form.charset = std::string(value);
    }
  }
  return form;
}

// The properties of the card being read that make its name and numbers,
// decoded to UTF-8 but still escaped.
struct RawCard {
  std::optional<std::string> fn, n, org;
  std::vector<std::string> tels;
  std::vector<std::string> tel_types;  // one per tel
};

std::string CardName(const RawCard& card) {
  if (card.fn) {
    // An unescaped ";" in FN belongs to the name.
    std::string name = CleanName(Join(SplitAndUnescape(*card.fn), ";"));
    if (!name.empty()) return name;
  }
  if (card.n) {
    // N is family;given;additional;prefixes;suffixes.
    std::vector<std::string> parts = SplitAndUnescape(*card.n);
    parts.resize(5);
    std::string name = CleanName(Join({parts[3], parts[1], parts[2], parts[0], parts[4]}, " "));
    if (!name.empty()) return name;
  }
  if (card.org) {
    std::string name = CleanName(Join(SplitAndUnescape(*card.org), ", "));
    if (!name.empty()) return name;
  }
  return "";
}

// Fills `out`'s numbers and their kinds from the card's TEL values.
void CardNumbers(const RawCard& card, Card& out) {
  for (size_t i = 0; i < card.tels.size(); ++i) {
    std::string_view number = Trim(card.tels[i]);
    if (number.size() >= 4 && EqualsIgnoringCase(number.substr(0, 4), "tel:"))
      number.remove_prefix(4);
    // A "tel:" URI's parameters (";ext=102") are not part of the number.
    number = Trim(number.substr(0, number.find(';')));
    if (number.empty()) continue;
    out.numbers.emplace_back(number);
    out.number_types.push_back(card.tel_types[i]);
  }
}

}  // namespace

struct VCardReader::State {
  ~State() {
    if (converter != reinterpret_cast<iconv_t>(-1)) iconv_close(converter);
  }

  // ---- Lines.
  std::string line;           // the logical line read so far
  bool have_line = false;     // `line` holds a line that has begun
  bool overlong = false;      // `line` went past kMaxVCardLineBytes; skipped
  char line_last = 0;         // the last byte of the line, kept even when overlong
  bool at_line_start = true;  // the next byte begins a physical line
  bool after_cr = false;      // a "\n" next ends nothing more (CRLF)
  bool head_done = false;     // the byte order mark, if any, is behind
  std::string head;           // the first bytes, while they may be the mark
  bool any_text = false;      // something other than white space was seen

  // ---- Cards.
  bool in_card = false;
  int nesting = 0;  // cards inside the current card, skipped
  bool damaged = false;
  size_t cards_seen = 0;
  RawCard card;
  std::vector<Card> cards;

  // The converter last opened, for the charset it converts from: a file
  // names the same one on every card.
  std::string converter_charset;
  iconv_t converter = reinterpret_cast<iconv_t>(-1);

  void Append(std::string_view bytes) {
    if (bytes.empty()) return;
    line_last = bytes.back();
    if (overlong) return;
    if (line.size() + bytes.size() > kMaxVCardLineBytes) {
      overlong = true;
      line.clear();
      return;
    }
    line.append(bytes);
  }

  // Whether the line's value is quoted-printable and ends in the "=" of a
  // soft line break, so that the next physical line continues it.
  bool SoftBreakPending() const {
    if (line_last != '=' || overlong) return false;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    return ContainsIgnoringCase(std::string_view(line).substr(0, colon), "QUOTED-PRINTABLE");
  }

  void EndLine() {
    if (have_line && !overlong) TakeLine(line);
    line.clear();
    have_line = false;
    overlong = false;
    line_last = 0;
  }

  // The start of a physical line whose first byte is `first`; true when
  // that byte is a fold's blank, which unfolding removes.
  bool BeginPhysicalLine(char first) {
    at_line_start = false;
    if (have_line && SoftBreakPending()) {
      line.pop_back();  // the whole next line is the value's
      return false;
    }
    const bool blank = first == ' ' || first == '\t';
    // A property name never begins with a blank, so a line that does and
    // follows no other loses it too.
    if (have_line && blank) return true;
    EndLine();
    have_line = true;
    return blank;
  }

  void Feed(std::string_view bytes) {
    // A byte order mark is not part of the first line; it may come in
    // pieces.
    if (!head_done) {
      constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
      while (!bytes.empty() && head.size() < kByteOrderMark.size() &&
             kByteOrderMark.starts_with(head)) {
        head += bytes.front();
        bytes.remove_prefix(1);
      }
      if (head == kByteOrderMark) {
        head_done = true;
      } else if (!kByteOrderMark.starts_with(head)) {
        head_done = true;
        FeedText(head);
      } else {
        return;  // still a beginning of the mark
      }
    }
    FeedText(bytes);
  }

  void FinishHead() {
    if (head_done) return;
    head_done = true;
    FeedText(head);
  }

  void FeedText(std::string_view bytes) {
    while (!bytes.empty()) {
      const char c = bytes.front();
      if (c == '\r' || c == '\n') {
        const bool second_of_crlf = c == '\n' && after_cr;
        after_cr = c == '\r';
        bytes.remove_prefix(1);
        if (second_of_crlf) continue;
        // An empty physical line ends the logical one.
        if (at_line_start) EndLine();
        at_line_start = true;
        continue;
      }
      after_cr = false;
      if (at_line_start && BeginPhysicalLine(c)) {
        bytes.remove_prefix(1);
        continue;
      }
      // A plain loop: find_first_of asks memchr once per byte.
      size_t end = 0;
      while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
      const std::string_view piece = bytes.substr(0, end);
      if (!any_text && !Trim(piece).empty()) any_text = true;
      Append(piece);
      bytes.remove_prefix(end);
    }
  }

  void TakeLine(std::string_view text) {
    std::optional<Property> prop = SplitProperty(text);
    if (!prop) return;
    if (EqualsIgnoringCase(prop->name, "BEGIN")) {
      if (!EqualsIgnoringCase(Trim(prop->value), "VCARD")) return;
      if (!in_card) {
        in_card = true;
        card = RawCard();
        ++cards_seen;
      } else if (++nesting > kMaxVCardNesting) {
        damaged = true;
      }
      return;
    }
    if (EqualsIgnoringCase(prop->name, "END")) {
      if (!EqualsIgnoringCase(Trim(prop->value), "VCARD")) return;
      if (nesting > 0) {
        --nesting;
      } else if (in_card) {
        in_card = false;
        Card done;
        done.name = CardName(card);
        CardNumbers(card, done);
        if (!done.name.empty() && !done.numbers.empty()) cards.push_back(std::move(done));
      } else {
        damaged = true;
      }
      return;
    }
    if (!in_card || nesting > 0) return;
    std::optional<std::string>* single = nullptr;
    const bool tel = EqualsIgnoringCase(prop->name, "TEL");
    if (EqualsIgnoringCase(prop->name, "FN")) {
      single = &card.fn;
    } else if (EqualsIgnoringCase(prop->name, "N")) {
      single = &card.n;
    } else if (EqualsIgnoringCase(prop->name, "ORG")) {
      single = &card.org;
    } else if (!tel) {
      return;
    }
    if (single != nullptr && single->has_value()) return;  // the first one counts
    const ValueForm form = ReadParams(prop->params);
    if (form.binary) return;
    std::string value =
        form.quoted_printable ? DecodeQuotedPrintable(prop->value) : std::string(prop->value);
    if (!form.charset.empty()) value = ToUtf8(std::move(value), form.charset);
    if (tel) {
      card.tels.push_back(std::move(value));
      card.tel_types.push_back(form.type);
    } else {
      *single = std::move(value);
    }
  }

  // `bytes` in `charset` converted to UTF-8; as they are when the charset is
  // not known or the bytes do not fit it (CleanName then marks what is not
  // UTF-8).
  std::string ToUtf8(std::string bytes, const std::string& charset) {
    if (charset != converter_charset) {
      if (converter != reinterpret_cast<iconv_t>(-1)) iconv_close(converter);
      converter = iconv_open("UTF-8", charset.c_str());
      converter_charset = charset;
    }
    if (converter == reinterpret_cast<iconv_t>(-1)) return bytes;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in_ptr = bytes.data();
    size_t in_left = bytes.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    if (iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1))
      return bytes;
    out.resize(out.size() - out_left);
    return out;
  }
};

VCardReader::VCardReader() : state_(std::make_unique<State>()) {}
VCardReader::~VCardReader() = default;

void VCardReader::Feed(std::string_view bytes) { state_->Feed(bytes); }

Result<std::vector<Card>> VCardReader::Finish() {
  State& s = *state_;
  s.FinishHead();
  s.EndLine();
  if (!s.any_text) return std::vector<Card>();
  if (s.damaged) return Error("damaged vCard data", ErrorCode::kCorrupt);
  if (s.cards_seen == 0) return Error("not a vCard file", ErrorCode::kCorrupt);
  if (s.in_card) return Error("cut off in the middle of a card", ErrorCode::kCorrupt);
  return std::move(s.cards);
}

Result<std::vector<Card>> ParseVCards(std::string_view text) {
  VCardReader reader;
  reader.Feed(text);
  return reader.Finish();
}

}  // namespace ruvo::contacts

#include "contacts/vcard.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vf_iface.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/utf8.h"

// Set by the sanitizers' runtime when one is linked in.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace ruvo::contacts {
namespace {

// How long the reader process may take before the file counts as damaged.
constexpr auto kParseTimeLimit = std::chrono::seconds(30);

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
      if (c == ':' || c == ';' ||
          ((c == ' ' || c == '\t') && after_dot && out.size() > 0 &&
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

// ---- The library's side, run in a process of its own -------------------
//
// The vCard library is old C that crashes or reads past its buffers on some
// damaged input (an empty group name, a lone "BEGIN"). It therefore runs in
// a child process that hands back only the raw strings the address book
// needs; a crash there makes the file count as damaged instead of taking the
// program down.

// One property as the library gave it: the CHARSET it names and the value
// parts it split at each ";" (escapes not yet undone).
struct RawProperty {
  std::string charset;
  std::vector<std::string> parts;
};

struct RawCard {
  std::optional<RawProperty> fn, n, org;
  std::vector<std::string> tels;  // the first value part of each TEL
};

struct RawParse {
  bool text_ok = false;
  bool end_ok = false;
  uint32_t vcards = 0;  // objects of type VCARD, with or without a name
  std::vector<RawCard> cards;
};

std::optional<RawProperty> ReadProperty(VF_OBJECT_T* card, const char* name) {
  VF_PROP_T* prop = nullptr;
  if (!vf_get_property(&prop, card, VFGP_FIND, nullptr, name, nullptr)) return std::nullopt;
  RawProperty out;
  if (const char* charset = vf_find_charset(prop)) out.charset = charset;
  void* value = nullptr;
  uint32_t count = 0;
  vf_encoding_t encoding = VF_ENC_UNKNOWN;
  if (!vf_get_prop_value(prop, &value, &count, &encoding)) return out;
  if (encoding != VF_ENC_7BIT && encoding != VF_ENC_QUOTEDPRINTABLE) return out;  // binary
  for (uint32_t i = 0; i < count; ++i) {
    const char* part = vf_get_prop_value_string(prop, i);  // nullptr for an empty part
    out.parts.emplace_back(part == nullptr ? "" : part);
  }
  return out;
}

RawParse ParseWithLibrary(std::string& buffer) {
  RawParse out;
  VF_OBJECT_T* objects = nullptr;
  VF_PARSER_T* parser = nullptr;
  if (!vf_parse_init(&parser, &objects)) return out;
  out.text_ok = vf_parse_text(parser, buffer.data(), static_cast<int>(buffer.size()));
  out.end_ok = vf_parse_end(parser);
  for (VF_OBJECT_T* card = objects; card != nullptr;) {
    const char* type = vf_get_object_type(card);
    if (type != nullptr && EqualsIgnoringCase(type, "VCARD")) {
      ++out.vcards;
      RawCard raw{ReadProperty(card, "FN"), ReadProperty(card, "N"), ReadProperty(card, "ORG"), {}};
      VF_PROP_T* tel = nullptr;
      if (vf_get_property(&tel, card, VFGP_FIND, nullptr, "TEL", nullptr)) {
        do {
          // A "tel:" URI's parameters (";ext=102") come as further parts.
          if (const char* first = vf_get_prop_value_string(tel, 0)) raw.tels.emplace_back(first);
        } while (vf_get_next_property(&tel));
      }
      out.cards.push_back(std::move(raw));
    }
    if (!vf_get_next_object(&card)) break;
  }
  if (objects != nullptr) vf_delete_object(objects, TRUE);
  return out;
}

// The child's answer on the pipe: a sequence of records, each a tag byte, a
// 4-byte little-endian length and that many bytes. 'C' opens a card; 'F',
// 'N' and 'O' open that card's FN, N or ORG with the charset as payload; 'p'
// is a value part of the property opened last; 'T' is a TEL value; 'E' ends
// the answer with the payload {text_ok, end_ok} and comes last.
void PutRecord(std::string& out, char tag, std::string_view payload) {
  out += tag;
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += payload;
}

std::string Encode(const RawParse& parse) {
  std::string out;
  for (const RawCard& card : parse.cards) {
    PutRecord(out, 'C', "");
    const std::pair<char, const std::optional<RawProperty>*> props[] = {
        {'F', &card.fn}, {'N', &card.n}, {'O', &card.org}};
    for (const auto& [tag, prop] : props) {
      if (!prop->has_value()) continue;
      PutRecord(out, tag, (*prop)->charset);
      for (const std::string& part : (*prop)->parts) PutRecord(out, 'p', part);
    }
    for (const std::string& tel : card.tels) PutRecord(out, 'T', tel);
  }
  PutRecord(out, 'E',
            std::string{static_cast<char>(parse.text_ok), static_cast<char>(parse.end_ok)});
  return out;
}

// The answer decoded, or nullopt when it is incomplete or malformed (the
// child died on the way).
std::optional<RawParse> Decode(std::string_view in) {
  RawParse out;
  std::optional<RawProperty>* open = nullptr;
  while (in.size() >= 5) {
    const char tag = in[0];
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<unsigned char>(in[1 + i])) << (8 * i);
    in.remove_prefix(5);
    if (n > in.size()) return std::nullopt;
    const std::string_view payload = in.substr(0, n);
    in.remove_prefix(n);
    switch (tag) {
      case 'C':
        out.cards.emplace_back();
        ++out.vcards;
        open = nullptr;
        break;
      case 'F':
      case 'N':
      case 'O': {
        if (out.cards.empty()) return std::nullopt;
        RawCard& card = out.cards.back();
        open = tag == 'F' ? &card.fn : tag == 'N' ? &card.n : &card.org;
        *open = RawProperty{std::string(payload), {}};
        break;
      }
      case 'p':
        if (open == nullptr) return std::nullopt;
        (*open)->parts.emplace_back(payload);
        break;
      case 'T':
        if (out.cards.empty()) return std::nullopt;
        out.cards.back().tels.emplace_back(payload);
        break;
      case 'E':
        if (n != 2 || !in.empty()) return std::nullopt;
        out.text_ok = payload[0] != 0;
        out.end_ok = payload[1] != 0;
        return out;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Runs ParseWithLibrary on `buffer` in a child process. nullopt when the
// child could not be started, died or ran out of time.
std::optional<RawParse> ParseIsolated(std::string buffer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // A fault in the library ends this process quietly, whatever handlers
    // (a sanitizer's, a fuzzer's) the parent installed.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, SIG_DFL);
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
    ::close(fds[0]);
    RawParse parse = ParseWithLibrary(buffer);
    // Cards without a name or number are sent too: they count as cards.
    const std::string answer = Encode(parse);
    size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kParseTimeLimit;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends the wait
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Decode(answer);
}

// ---- The program's side ---------------------------------------------------

// The value parts of a property, joined again where the library split at an
// escaped "\;", converted from their CHARSET to UTF-8 when it names another
// one, and unescaped.
std::vector<std::string> ValueParts(const RawProperty& prop) {
  const std::string& charset = prop.charset;
  const bool convert = !charset.empty() && !EqualsIgnoringCase(charset, "UTF-8") &&
                       !EqualsIgnoringCase(charset, "UTF8") &&
                       !EqualsIgnoringCase(charset, "US-ASCII");
  std::vector<std::string> joined;
  for (const std::string& part : prop.parts) {
    size_t backslashes = 0;
    if (!joined.empty()) {
      const std::string& last = joined.back();
      while (backslashes < last.size() && last[last.size() - 1 - backslashes] == '\\') ++backslashes;
    }
    if (backslashes % 2 == 1) {
      joined.back() += ";" + part;
    } else {
      joined.push_back(part);
    }
  }
  std::vector<std::string> parts;
  for (std::string& text : joined) {
    if (convert) {
      if (std::optional<std::string> utf8 = ToUtf8(text, charset.c_str())) text = std::move(*utf8);
    }
    parts.push_back(Unescape(text));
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

std::string CardName(const RawCard& card) {
  if (card.fn) {
    // An unescaped ";" in FN split the value; it belongs to the name.
    std::string name = CleanName(Join(ValueParts(*card.fn), ";"));
    if (!name.empty()) return name;
  }
  if (card.n) {
    // N is family;given;additional;prefixes;suffixes.
    std::vector<std::string> parts = ValueParts(*card.n);
    parts.resize(5);
    std::string name = CleanName(Join({parts[3], parts[1], parts[2], parts[0], parts[4]}, " "));
    if (!name.empty()) return name;
  }
  if (card.org) {
    std::string name = CleanName(Join(ValueParts(*card.org), ", "));
    if (!name.empty()) return name;
  }
  return "";
}

std::vector<std::string> CardNumbers(const RawCard& card) {
  std::vector<std::string> numbers;
  for (const std::string& tel : card.tels) {
    std::string_view number = Trim(tel);
    if (number.size() >= 4 && EqualsIgnoringCase(number.substr(0, 4), "tel:"))
      number.remove_prefix(4);
    if (!number.empty()) numbers.emplace_back(number);
  }
  return numbers;
}

}  // namespace

Result<std::vector<Card>> ParseVCards(std::string_view text) {
  // A byte order mark is not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (Trim(text).empty()) return std::vector<Card>();

  std::optional<RawParse> parse = ParseIsolated(WithoutEmptyGroups(text));
  if (!parse) return Error("damaged vCard data", ErrorCode::kCorrupt);
  if (parse->vcards == 0) return Error("not a vCard file", ErrorCode::kCorrupt);
  if (!parse->text_ok || !parse->end_ok) return Error("damaged vCard data", ErrorCode::kCorrupt);
  if (!EndsWithEndLine(text)) return Error("cut off in the middle of a card", ErrorCode::kCorrupt);

  std::vector<Card> cards;
  for (const RawCard& raw : parse->cards) {
    Card card{CardName(raw), CardNumbers(raw)};
    if (!card.name.empty() && !card.numbers.empty()) cards.push_back(std::move(card));
  }
  return cards;
}

}  // namespace ruvo::contacts

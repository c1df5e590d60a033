/*
 * Keeps drafts as a text file of one line per draft: the key, a space, then the text, both
 * percent-escaped so neither holds a space or line break. FormatDrafts writes that form and
 * ParseDrafts reads it back, skipping any line it cannot decode; LoadDrafts and SaveDraftsFile add
 * the file reading and the whole-file replacement.
 */
#include "gui/draft_state.h"

#include "common/file.h"

namespace ruvo::gui {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Space and newline must be escaped because they separate key from text and one draft from the
// next; '%' because it starts an escape.
bool NeedsEscape(unsigned char c) { return c <= ' ' || c == '%' || c == 0x7f; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void Escape(std::string_view in, std::string& out) {
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      out += '%';
      // For example a newline, 0x0A, becomes "%0A".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c != '%') {
      if (NeedsEscape(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    // An escape needs two digits after '%', so "ab%4" fails.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // An empty key or text is refused, and FormatDrafts never writes one.
  return !out.empty();
}

}  // namespace

Drafts ParseDrafts(std::string_view contents) {
  Drafts drafts;
  std::string key, text;
  while (!contents.empty()) {
    const size_t end = contents.find('\n');
    const std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    if (!Unescape(line.substr(0, space), key) || !Unescape(line.substr(space + 1), text)) continue;
    // When a key is on two lines, the later text wins.
    drafts[key] = text;
  }
  return drafts;
}

std::string FormatDrafts(const Drafts& drafts) {
  std::string out;
  for (const auto& [key, text] : drafts) {
    if (key.empty() || text.empty()) continue;
    Escape(key, out);
    out += ' ';
    Escape(text, out);
    out += '\n';
  }
  return out;
}

std::string DraftsPathFor(const std::string& db_path) { return db_path + ".drafts"; }

Result<Drafts> LoadDrafts(const std::string& path) {
  Result<std::string> contents = ReadFileUpTo(path, 16u << 20);
  if (!contents.ok()) {
    // A missing file means no drafts yet; any other read error is passed up.
    if (contents.error().code() == ErrorCode::kNotFound) return Drafts{};
    return contents.error();
  }
  return ParseDrafts(*contents);
}

Status SaveDraftsFile(const std::string& path, const Drafts& drafts) {
  return ReplaceFile(path, FormatDrafts(drafts));
}

}  // namespace ruvo::gui

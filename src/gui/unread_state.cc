#include "gui/unread_state.h"

#include <charconv>

#include "common/file.h"

namespace ruvo::gui {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool NeedsEscape(unsigned char c) { return c <= ' ' || c == '%' || c == 0x7f; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key of one line, or false when it is not well-formed.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c != '%') {
      if (NeedsEscape(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return !out.empty();
}

}  // namespace

UnreadCounts ParseUnreadCounts(std::string_view contents) {
  UnreadCounts counts;
  std::string key;
  while (!contents.empty()) {
    const size_t end = contents.find('\n');
    const std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    const std::string_view digits = line.substr(0, space);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    long long count = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec == std::errc::result_out_of_range) count = kMaxUnreadCount;
    else if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    if (count <= 0) continue;
    if (!Unescape(line.substr(space + 1), key)) continue;
    counts[key] = static_cast<int>(count > kMaxUnreadCount ? kMaxUnreadCount : count);
  }
  return counts;
}

std::string FormatUnreadCounts(const UnreadCounts& counts) {
  std::string out;
  for (const auto& [key, count] : counts) {
    if (count <= 0 || key.empty()) continue;
    out += std::to_string(count > kMaxUnreadCount ? kMaxUnreadCount : count);
    out += ' ';
    for (const unsigned char c : key) {
      if (NeedsEscape(c)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '\n';
  }
  return out;
}

Result<UnreadCounts> LoadUnreadCounts(const std::string& path) {
  // Far more than any real file holds.
  Result<std::string> contents = ReadFileUpTo(path, 16u << 20);
  if (!contents.ok()) {
    if (contents.error().code() == ErrorCode::kNotFound) return UnreadCounts{};
    return contents.error();
  }
  return ParseUnreadCounts(*contents);
}

Status SaveUnreadCounts(const std::string& path, const UnreadCounts& counts) {
  return ReplaceFile(path, FormatUnreadCounts(counts));
}

}  // namespace ruvo::gui

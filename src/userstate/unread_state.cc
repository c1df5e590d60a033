#include "userstate/unread_state.h"

#include <charconv>

#include "common/file.h"
#include "userstate/state_file_text.h"

namespace ruvo::userstate {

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
    AppendEscaped(key, out);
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

std::string UnreadPathFor(const std::string& db_path) { return db_path + ".state"; }

}  // namespace ruvo::userstate

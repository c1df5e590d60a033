#include "userstate/draft_state.h"

#include "common/file.h"
#include "userstate/state_file_text.h"

namespace ruvo::userstate {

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
    drafts[key] = text;
  }
  return drafts;
}

std::string FormatDrafts(const Drafts& drafts) {
  std::string out;
  for (const auto& [key, text] : drafts) {
    if (key.empty() || text.empty()) continue;
    AppendEscaped(key, out);
    out += ' ';
    AppendEscaped(text, out);
    out += '\n';
  }
  return out;
}

std::string DraftsPathFor(const std::string& db_path) { return db_path + ".drafts"; }

Result<Drafts> LoadDrafts(const std::string& path) {
  Result<std::string> contents = ReadFileUpTo(path, 16u << 20);
  if (!contents.ok()) {
    if (contents.error().code() == ErrorCode::kNotFound) return Drafts{};
    return contents.error();
  }
  return ParseDrafts(*contents);
}

Status SaveDraftsFile(const std::string& path, const Drafts& drafts) {
  return ReplaceFile(path, FormatDrafts(drafts));
}

}  // namespace ruvo::userstate

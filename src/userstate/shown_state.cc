#include "userstate/shown_state.h"

#include <algorithm>

#include "common/file.h"

namespace ruvo::userstate {
namespace {

// Far longer than any phone number.
constexpr size_t kMaxKeyBytes = 256;

}  // namespace

std::string ShownPathFor(const std::string& db_path) { return db_path + ".shown"; }

Result<std::string> LoadShown(const std::string& path) {
  Result<std::string> contents = ReadFileUpTo(path, kMaxKeyBytes + 1);
  if (!contents.ok()) {
    if (contents.error().code() == ErrorCode::kNotFound) return std::string();
    return contents.error();
  }
  std::string key = std::move(*contents);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  const bool clean = std::none_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!clean || key.size() > kMaxKeyBytes) return std::string();
  return key;
}

Status SaveShown(const std::string& path, const std::string& key) {
  // Losing it in a crash only means starting on another conversation.
  return ReplaceFile(path, key + "\n", Durability::kCache);
}

}  // namespace ruvo::userstate

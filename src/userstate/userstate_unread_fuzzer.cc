// Reads arbitrary bytes as an unread-counts file; what it keeps must write
// out and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "userstate/unread_state.h"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const userstate::UnreadCounts counts =
      userstate::ParseUnreadCounts(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, count] : counts) {
    if (key.empty() || count <= 0 || count > userstate::kMaxUnreadCount) std::abort();
  }
  if (userstate::ParseUnreadCounts(userstate::FormatUnreadCounts(counts)) != counts) std::abort();
  return 0;
}

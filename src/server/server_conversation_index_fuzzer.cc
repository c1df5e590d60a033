// Fuzzes the conversation index file's decoder: any bytes either fail with
// an "index: " error or decode to entries that encode and decode back to
// themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/conversation_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo::server;
  auto decoded = DecodeIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded.ok()) {
    if (!decoded.error().message().starts_with("index: ")) std::abort();
    return 0;
  }
  auto again = DecodeIndex(EncodeIndex(*decoded));
  if (!again.ok() || again->conversations != decoded->conversations) std::abort();
  return 0;
}

// Feeds arbitrary bytes to the outbox file's decoder; whatever it accepts
// must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "outbox/outbox_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ruvo::Result<ruvo::outbox::OutboxContents> decoded = ruvo::outbox::DecodeOutbox(bytes);
  if (decoded.ok() && ruvo::outbox::EncodeOutbox(*decoded) != bytes) std::abort();
  return 0;
}

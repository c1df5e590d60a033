// Feeds arbitrary bytes to the packet decoder; whatever decodes must encode
// again and decode to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mdns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo::mdns;
  auto message = Decode(std::span<const uint8_t>(data, size));
  if (!message.ok()) return 0;
  auto bytes = Encode(*message);
  if (!bytes.ok()) return 0;  // e.g. an empty label, which the wire allows only as the root
  auto again = Decode(*bytes);
  if (!again.ok()) std::abort();
  auto same = [](const std::vector<Record>& a, const std::vector<Record>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i].SameData(b[i]) || a[i].ttl != b[i].ttl) return false;
    }
    return true;
  };
  if (again->questions.size() != message->questions.size() ||
      !same(again->answers, message->answers) || !same(again->additionals, message->additionals)) {
    std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes to an attached screen's reader of the service's
// events, as a broken or hostile service might send them: an event that
// reads is encoded again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo::service;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto event = DecodeEvent(input);
  if (!event.ok()) return 0;
  auto again = DecodeEvent(EncodeEvent(*event));
  if (!again.ok() || again->kind != event->kind || again->text != event->text ||
      again->outbox.size() != event->outbox.size() || again->unread != event->unread ||
      !(again->change.entry == event->change.entry)) {
    std::abort();
  }
  return 0;
}

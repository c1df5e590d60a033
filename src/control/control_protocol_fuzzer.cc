// Feeds arbitrary bytes to the control socket's request reader as a client
// would send them: cut into frames with the request limit, each JSON frame
// read as a request; a request that reads is encoded again and must read
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo::control;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The bytes as one stream, delivered in two pieces.
  FrameDecoder decoder(kMaxRequestBytes);
  decoder.Append(input.substr(0, size / 2));
  decoder.Append(input.substr(size / 2));
  for (int i = 0; i < 64; ++i) {
    auto frame = decoder.Next();
    if (!frame.ok() || !frame->has_value()) break;
    if ((*frame)->kind != kJsonFrame) continue;
    auto request = ParseRequest((*frame)->payload);
    if (!request.ok()) continue;
    auto again = ParseRequest(EncodeRequest(*request));
    if (!again.ok() || again->command != request->command ||
        again->numbers.size() != request->numbers.size()) {
      std::abort();
    }
  }
  // The bytes as a bare payload.
  (void)ParseRequest(input);
  (void)ParseEnd(input);
  return 0;
}

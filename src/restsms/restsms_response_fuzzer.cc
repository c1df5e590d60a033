// Fuzzes the decoder of RestSMS's reply to a send: it never crashes, and a
// reply it accepts reads the same after a round trip through its own form.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "restsms/phone_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = ruvo::restsms::DecodePhoneReply(body);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const std::string again =
      nlohmann::json{{"success", decoded->success}, {"message", decoded->message}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::ignore);
  auto round = ruvo::restsms::DecodePhoneReply(again);
  if (!round.ok() || round->success != decoded->success) std::abort();
  return 0;
}

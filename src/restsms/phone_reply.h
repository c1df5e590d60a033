// RestSMS's reply to a send request, and its lenient decoder.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo::restsms {

struct PhoneReply {
  bool success = false;  // "success": the phone accepted the message
  std::string message;   // "message": RestSMS's explanation
};

// Decodes a reply body. Keys match the fields regardless of letter case,
// other keys are ignored, a missing key (or JSON null) leaves its field at
// false/empty. Fails on anything that is not one JSON value, on a top-level
// value that is neither an object nor null, and on a field of the wrong type.
Result<PhoneReply> DecodePhoneReply(std::string_view body);

}  // namespace ruvo::restsms

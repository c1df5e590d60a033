#include "common/system_error.h"

#include <cstring>

#include "common/format.h"

namespace ruvo {

Error SystemError(std::string_view what, int err) {
  return Error(Sprintf("%s: %s", what, std::strerror(err)), ErrorCode::kSystem);
}

}  // namespace ruvo

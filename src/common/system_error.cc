#include "common/system_error.h"

#include <cstring>

#include "common/format.h"

namespace ruvo {

Error SystemError(std::string_view what, int err) {
  return Error(Sprintf("%s: %s", what, ErrnoText(err)), ErrorCode::kSystem);
}

std::string ErrnoText(int err) {
  // The GNU strerror_r: returns the text, in `buf` only when it has to
  // compose one ("Unknown error 1234"); strerror shares one buffer between
  // threads for those.
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);
}

std::string SystemText(int err) {
  std::string text = ErrnoText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace ruvo

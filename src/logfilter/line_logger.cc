// Placeholder line logger: writes the text to standard error. The filter
// module replaces this with the real header, level filter and outputs.
#include <cstdio>
#include <mutex>

#include "logfilter/log.h"

namespace ruvo::logfilter {

void Output(std::string_view text, const std::source_location& where) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s:%u: %.*s\n", where.file_name(), where.line(),
               static_cast<int>(text.size()), text.data());
}

}  // namespace ruvo::logfilter

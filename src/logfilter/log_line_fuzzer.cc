// Feeds arbitrary bytes through the line parser, the level parser, the
// filter and the formatter, as the module's logger does with each line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logfilter/log_line.h"
#include "logfilter/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo::logfilter;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  LogLine line = StringToLogLine(text);
  Parsed parsed = StdParser(line.message);
  if (parsed.level != Level::kUndefined) {
    line.level = parsed.level;
    line.message = parsed.rest;
  }
  (void)StdFilter(line);
  (void)StdFormat("", line, kDate | kTime | kMicroseconds | kShortFile);
  return 0;
}

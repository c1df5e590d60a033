// The process-wide line logger behind Log() (log.h): it turns each log call
// into one line "YYYY/MM/DD hh:mm:ss /full/path/file.cc:12: text\n" and hands
// it to the module's logger (logger.h) under one process-wide lock.
//
// Thread-safe: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace ruvo::logfilter {

// Builds one line logger line from a local time, the source position and the
// text; `flag` takes the header bits of logger.h. A line break is added
// unless the text ends in one. Pure.
std::string FormatLogCall(std::string_view prefix, int flag, const std::tm& local,
                          int64_t microseconds, std::string_view file, int64_t line,
                          std::string_view text);

}  // namespace ruvo::logfilter

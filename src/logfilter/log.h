// The process-wide line logger: every part of the program logs through Log().
//
//   Log("Info: received message from %s", from);
//
// The text is formatted with Sprintf (common/format.h) and must begin with a
// level word and ": " ("Trace: ", "Info: ", "Warning: ", "Error: ") so that
// the log filter can read its level. Each call becomes one line carrying the
// date, the time and the caller's source position, handed to the log filter
// under one process-wide lock. Safe from any thread. Never log while holding
// a store transaction open: in the interactive mode logging writes to the
// store.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "common/format.h"

namespace ruvo::logfilter {

// Hands one already formatted text to the line logger.
void Output(std::string_view text, const std::source_location& where);

template <typename... Args>
struct Log {
  explicit Log(std::string_view format, const Args&... args,
               const std::source_location& where = std::source_location::current()) {
    Output(Sprintf(format, args...), where);
  }
};

template <typename... Args>
Log(std::string_view, const Args&...) -> Log<Args...>;

}  // namespace ruvo::logfilter

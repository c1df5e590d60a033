// The process-wide line logger: every part of the program logs through Log().
//
//   Log("Info: received message from %s", from);
//
// The text is formatted with Sprintf (common/format.h) and must begin with a
// level word and ": " ("Trace: ", "Info: ", "Warning: ", "Error: ") so that
// the log filter can read its level. Each call becomes one line carrying the
// date, the time and the caller's source position, handed to the log filter
// under one process-wide lock. Safe from any thread, also while a store
// transaction is open: in the interactive mode a line is only queued for the
// log's own writer thread (log_fan_out.h), so no log call waits for the disk.
#pragma once

#include <string>
#include <string_view>
#if __has_include(<source_location>)
#include <source_location>
#endif

#include "common/format.h"

namespace ruvo::logfilter {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// The caller's file and line, for standard libraries whose
// std::source_location the compiler cannot back (clang 14 with libstdc++ 12,
// the fuzzing build).
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// Shown in a log text in place of a registered secret.
inline constexpr char kRedacted[] = "REDACTED";

// Registers a secret (such as the RestSMS token): from now on every log text
// has each occurrence of it replaced by kRedacted before it becomes a line,
// whoever logs it. Registrations are counted; RemoveSecret undoes one. An
// empty secret is ignored. Safe from any thread.
void AddSecret(std::string secret);
void RemoveSecret(std::string_view secret);

// `text` with every occurrence of `secret` (non-empty) replaced by
// `replacement`, scanning left to right without overlaps. Pure.
std::string ReplaceAll(std::string_view text, std::string_view secret, std::string_view replacement);

// Hands one already formatted text to the line logger.
void Output(std::string_view text, const SourceLocation& where);

template <typename... Args>
struct Log {
  explicit Log(std::string_view format, const Args&... args,
               const SourceLocation& where = SourceLocation::current()) {
    Output(Sprintf(format, args...), where);
  }
};

template <typename... Args>
Log(std::string_view, const Args&...) -> Log<Args...>;

}  // namespace ruvo::logfilter

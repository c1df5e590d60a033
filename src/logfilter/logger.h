// The log filter: the writer behind the process-wide line logger. It parses
// each finished line (header and level word), drops it when the filter list
// says so, formats the rest anew and writes it to its output (standard error
// at first, the LogFanOut in the interactive mode).
//
// Thread safety: a Logger is not synchronised itself. The module's logger is
// used only under the line logger's lock (log.h), which also guards the
// module-level SetOutput. The filter list has a lock of its own: its entries
// are read and changed only through the functions below, which copy them in
// and out, never through a pointer that outlives the lock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/writer.h"
#include "logfilter/level.h"
#include "logfilter/log_line.h"

namespace ruvo::logfilter {

// Header options, the bits of Logger::Flags (the line logger uses the same).
inline constexpr int kDate = 1;
inline constexpr int kTime = 2;
inline constexpr int kMicroseconds = 4;
inline constexpr int kLongFile = 8;
inline constexpr int kShortFile = 16;

// Reads the level word off a message.
using Parser = std::function<Parsed(std::string_view message)>;
// Builds the output bytes from a prefix, a line and header options.
using Format = std::function<std::string(std::string_view prefix, const LogLine& line, int flag)>;
// True keeps the line.
using FilterFunc = std::function<bool(const LogLine& line)>;

// prefix, then per the options: "YYYY/MM/DD ", "hh:mm:ss[.micros] ",
// "file:line: ", and always "Level: message".
std::string StdFormat(std::string_view prefix, const LogLine& line, int flag);

// Appends the header parts that `flag` selects: date, time (with
// microseconds), and the file with its line number followed by ": ".
void AppendHeader(std::string& out, const Timestamp& t, std::string_view file, int64_t line,
                  int flag);

// An output that wants each line's level beside its bytes: the log fan-out,
// which drops the least important lines first when its queue is full. A
// Logger hands it the level its parsers found; a plain Write is a line of
// unknown level.
class LevelWriter : public Writer {
 public:
  virtual Result<size_t> WriteLine(Level level, std::string_view bytes) = 0;
  Result<size_t> Write(std::string_view bytes) override {
    return WriteLine(Level::kUndefined, bytes);
  }
};

class Logger : public Writer {
 public:
  // Date and time, standard error, StdFormat, StdParser and StdFilter.
  Logger();

  int flags() const { return flag_; }
  void SetFlags(int flag) { flag_ = flag; }
  const std::shared_ptr<Writer>& output() const { return output_; }
  void SetOutput(std::shared_ptr<Writer> output) {
    output_ = std::move(output);
    level_output_ = dynamic_cast<LevelWriter*>(output_.get());
  }
  const std::string& prefix() const { return prefix_; }
  void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  // An empty function keeps every line.
  const logfilter::FilterFunc& filter_func() const { return filter_; }
  void SetFilterFunc(logfilter::FilterFunc filter) { filter_ = std::move(filter); }
  const Format& formatter() const { return formatter_; }
  void SetFormatter(Format formatter) { formatter_ = std::move(formatter); }
  const std::vector<Parser>& parsers() const { return parsers_; }
  void SetParsers(std::vector<Parser> parsers) { parsers_ = std::move(parsers); }

  // Handles one line: returns what the output returns, or a kEndOfFile error
  // and writes nothing when the filter drops the line.
  Result<size_t> Write(std::string_view bytes) override;

 private:
  int flag_ = kDate | kTime;
  std::shared_ptr<Writer> output_;
  LevelWriter* level_output_ = nullptr;  // output_ when it takes levels, else null
  std::string prefix_;
  logfilter::FilterFunc filter_;
  Format formatter_;
  std::vector<Parser> parsers_;
};

// Writes to the process's standard error.
std::shared_ptr<Writer> StderrWriter();

// One entry of the filter list. It applies to lines whose `file` contains
// `find` (the empty text occurs in every path). An inclusive entry takes lines
// whose level is at least `lvl`, an exclusive one lines whose level is at most
// `lvl`; the longest taken `find` decides whether the line is kept.
struct FilterRule {
  std::string find;
  bool inclusive = true;
  Level lvl = Level::kUndefined;
};

// The filter list decides: true keeps the line.
bool StdFilter(const LogLine& line);

// A copy of the default entry (empty `find`), which always exists. Its level
// is the configured log level.
FilterRule Default();

// Sets the default entry's level, the configured log level.
void SetDefaultLevel(Level level);

// A copy of the first entry whose `find` equals `find`, if there is one.
std::optional<FilterRule> FindFilter(std::string_view find);

// Appends an entry to the filter list.
void AddFilter(FilterRule entry);

// Leaves exactly the default entry, inclusive at Undefined (every line kept).
void StdFilterReset();

// Replaces the output of the module's logger under the line logger's lock and
// returns the previous one.
std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> output);

// Runs `change` on the module's logger under the line logger's lock (to set
// its flags, prefix, formatter, parsers or filter function).
void ConfigureModuleLogger(const std::function<void(Logger&)>& change);

}  // namespace ruvo::logfilter

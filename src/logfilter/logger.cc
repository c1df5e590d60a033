/*
 * Turns finished log lines into filtered, reformatted output. Logger::Write parses a line, lets
 * the first parser that finds a level set the level and message, asks the filter function whether
 * to keep it, then formats it and hands it to a level-aware or plain writer. StdFilter decides
 * from one process-wide FilterList. Its default entry, with an empty find, is pushed first and
 * stays at the front, so Find("") returns it. Every list function works under the list's mutex and
 * copies entries in or out.
 */
#include "logfilter/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include "common/format.h"
#include "common/mutex.h"
#include "common/system_error.h"

namespace ruvo::logfilter {
namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  // Loops until every byte is out, because write may take fewer bytes than asked. A call
  // interrupted by a signal is retried; any other failure returns the errno text as a kSystem
  // error.
  Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(ErrnoText(errno), ErrorCode::kSystem);
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  const int fd_;
};

// Zero-pads to at least width digits and never truncates: month 3 at width 2 gives "03", year 2024
// at width 4 gives "2024".
void AppendPadded(std::string& out, int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  out += buf;
}

struct FilterList {
  Mutex mu;
  std::deque<FilterRule> entries GUARDED_BY(mu);  // the default entry always exists

  FilterList() {
    MutexLock lock(mu);
    entries.push_back(FilterRule{});
  }

  // The entry whose `find` equals `find`, or nullptr; valid while mu is held.
  FilterRule* Find(std::string_view find) REQUIRES(mu) {
    for (FilterRule& entry : entries) {
      if (entry.find == find) return &entry;
    }
    return nullptr;
  }
};

FilterList& Filters() {
  static FilterList* list = new FilterList;  // never destroyed: logging may run during exit
  return *list;
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> kWriter = std::make_shared<FdWriter>(STDERR_FILENO);
  return kWriter;
}

void AppendHeader(std::string& out, const Timestamp& t, std::string_view file, int64_t line,
                  int flag) {
  if (flag & kDate) {
    AppendPadded(out, t.year, 4);
    out += '/';
    AppendPadded(out, t.month, 2);
    out += '/';
    AppendPadded(out, t.day, 2);
    out += ' ';
  }
  // kMicroseconds alone still prints the time, which is why the two bits are tested together.
  if (flag & (kTime | kMicroseconds)) {
    AppendPadded(out, t.hour, 2);
    out += ':';
    AppendPadded(out, t.minute, 2);
    out += ':';
    AppendPadded(out, t.second, 2);
    if (flag & kMicroseconds) {
      out += '.';
      // Nanoseconds are cut, not rounded, to six digits: 123456789 becomes "123456".
      AppendPadded(out, t.nanosecond / 1000, 6);
    }
    out += ' ';
  }
  if (flag & (kLongFile | kShortFile)) {
    // kShortFile wins when both file bits are set. Everything through the last '/' is dropped, so
    // "/src/a/b.cc" becomes "b.cc"; a name without '/' stays whole.
    if (flag & kShortFile) {
      const size_t slash = file.rfind('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    out += file;
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
}

std::string StdFormat(std::string_view prefix, const LogLine& line, int flag) {
  std::string out(prefix);
  AppendHeader(out, line.timestamp, line.file, line.line, flag);
  out += LevelToString(line.level);
  out += ": ";
  out += line.message;
  return out;
}

Logger::Logger()
    : output_(StderrWriter()),
      filter_(StdFilter),
      formatter_(StdFormat),
      parsers_{Parser(StdParser)} {}

Result<size_t> Logger::Write(std::string_view bytes) {
  LogLine line = StringToLogLine(bytes);
  for (const Parser& parse : parsers_) {
    if (!parse) continue;
    Parsed parsed = parse(line.message);
    if (parsed.level != Level::kUndefined) {
      line.level = parsed.level;
      line.message = std::move(parsed.rest);
      break;
    }
  }
  // A dropped line comes back as an error so the caller can tell that nothing was written.
  if (filter_ && !filter_(line)) return Error("EOF", ErrorCode::kEndOfFile);
  const std::string formatted =
      formatter_ ? formatter_(prefix_, line, flag_) : StdFormat(prefix_, line, flag_);
  // level_output_ points into output_, which SetOutput updates together with it and which keeps
  // the writer alive.
  if (level_output_ != nullptr) return level_output_->WriteLine(line.level, formatted);
  if (!output_) return Error("log output not set");
  return output_->Write(formatted);
}

bool StdFilter(const LogLine& line) {
  FilterList& list = Filters();
  MutexLock lock(list.mu);
  long best = -1;
  bool keep = false;
  const int level = static_cast<int>(line.level);
  // Entries are read in list order, and only a strictly longer find replaces the decision, so the
  // longest taken entry wins. Of equal lengths, the earlier one wins. Take a default inclusive at
  // Error, "logfilter/" inclusive at Debug and "logger_test" exclusive at Warning. An Info line
  // from logger_test.cc is taken by the last two, and the longer, exclusive one drops it. A line
  // that no entry takes is dropped.
  for (const FilterRule& entry : list.entries) {
    if (static_cast<long>(entry.find.size()) <= best) continue;
    if (line.file.find(entry.find) == std::string::npos) continue;
    const int lvl = static_cast<int>(entry.lvl);
    const bool taken = entry.inclusive ? level >= lvl : level <= lvl;
    if (taken) {
      best = static_cast<long>(entry.find.size());
      keep = entry.inclusive;
    }
  }
  return keep;
}

std::optional<FilterRule> FindFilter(std::string_view find) {
  FilterList& list = Filters();
  MutexLock lock(list.mu);
  if (const FilterRule* entry = list.Find(find)) return *entry;
  return std::nullopt;
}

FilterRule Default() {
  FilterList& list = Filters();
  MutexLock lock(list.mu);
  // Dereferenced without a check because the constructor and StdFilterReset both leave the default
  // entry at the front.
  return *list.Find("");
}

void SetDefaultLevel(Level level) {
  FilterList& list = Filters();
  MutexLock lock(list.mu);
  list.Find("")->lvl = level;
}

void AddFilter(FilterRule entry) {
  FilterList& list = Filters();
  MutexLock lock(list.mu);
  list.entries.push_back(std::move(entry));
}

void StdFilterReset() {
  FilterList& list = Filters();
  MutexLock lock(list.mu);
  list.entries.clear();
  list.entries.push_back(FilterRule{"", true, Level::kUndefined});
}

}  // namespace ruvo::logfilter

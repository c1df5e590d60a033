#include "logfilter/line_logger.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "logfilter/log.h"
#include "logfilter/logger.h"

namespace ruvo::logfilter {
namespace {

// The line logger's own header options and prefix, and the module's logger
// that it writes to; all guarded by mu.
struct LineLogger {
  std::mutex mu;
  int flag = kDate | kTime | kLongFile;
  std::string prefix;
  Logger module_logger;
};

LineLogger& Instance() {
  // Never destroyed: threads still running at exit may log.
  static LineLogger* logger = new LineLogger;
  return *logger;
}

void AppendPadded(std::string& out, int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  out += buf;
}

}  // namespace

std::string FormatLogCall(std::string_view prefix, int flag, const std::tm& local,
                          int64_t microseconds, std::string_view file, int64_t line,
                          std::string_view text) {
  std::string out(prefix);
  out.reserve(out.size() + 40 + file.size() + text.size());
  if (flag & kDate) {
    AppendPadded(out, local.tm_year + 1900, 4);
    out += '/';
    AppendPadded(out, local.tm_mon + 1, 2);
    out += '/';
    AppendPadded(out, local.tm_mday, 2);
    out += ' ';
  }
  if (flag & (kTime | kMicroseconds)) {
    AppendPadded(out, local.tm_hour, 2);
    out += ':';
    AppendPadded(out, local.tm_min, 2);
    out += ':';
    AppendPadded(out, local.tm_sec, 2);
    if (flag & kMicroseconds) {
      out += '.';
      AppendPadded(out, microseconds, 6);
    }
    out += ' ';
  }
  if (flag & (kLongFile | kShortFile)) {
    if (flag & kShortFile) {
      const size_t slash = file.rfind('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    out += file;
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
  out += text;
  if (text.empty() || text.back() != '\n') out += '\n';
  return out;
}

void Output(std::string_view text, const SourceLocation& where) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm local{};
  localtime_r(&seconds, &local);

  LineLogger& logger = Instance();
  std::lock_guard lock(logger.mu);
  const std::string line = FormatLogCall(logger.prefix, logger.flag, local, micros,
                                         where.file_name(), where.line(), text);
  // A dropped line or a failing output is not the caller's concern.
  (void)logger.module_logger.Write(line);
}

std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> output) {
  LineLogger& logger = Instance();
  std::lock_guard lock(logger.mu);
  std::shared_ptr<Writer> previous = logger.module_logger.Output();
  logger.module_logger.SetOutput(std::move(output));
  return previous;
}

void ConfigureModuleLogger(const std::function<void(Logger&)>& change) {
  LineLogger& logger = Instance();
  std::lock_guard lock(logger.mu);
  change(logger.module_logger);
}

}  // namespace ruvo::logfilter

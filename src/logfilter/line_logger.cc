/*
 * Shapes each log call into one output line and hands it to the module's Logger. Output reads the
 * clock before taking the mutex. Under the lock it replaces every registered secret with
 * kRedacted, adds the prefix and a header chosen by flag, and writes the line. AddSecret and
 * RemoveSecret keep counts of secrets, while SetOutput and ConfigureModuleLogger change the Logger
 * under the same mutex that Output uses.
 */
#include "logfilter/line_logger.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "common/mutex.h"
#include "logfilter/log.h"
#include "logfilter/logger.h"

namespace ruvo::logfilter {
namespace {

// The line logger's own header options and prefix, and the module's logger
// that it writes to.
struct LineLogger {
  Mutex mu;
  int flag GUARDED_BY(mu) = kDate | kTime | kLongFile;
  std::string prefix GUARDED_BY(mu);
  Logger module_logger GUARDED_BY(mu);
  // Texts never to be shown, each with its registration count.
  std::map<std::string, int, std::less<>> secrets GUARDED_BY(mu);
};

LineLogger& Instance() {
  // Never destroyed: threads still running at exit may log.
  static LineLogger* logger = new LineLogger;
  return *logger;
}

}  // namespace

// tm years count from 1900 and months from 0, so both are shifted. Microseconds times 1000 give
// nanoseconds. A missing final newline is added: "done" becomes "done\n".
std::string FormatLogCall(std::string_view prefix, int flag, const std::tm& local,
                          int64_t microseconds, std::string_view file, int64_t line,
                          std::string_view text) {
  std::string out(prefix);
  out.reserve(out.size() + 40 + file.size() + text.size());
  const Timestamp t{.year = local.tm_year + 1900,
                    .month = local.tm_mon + 1,
                    .day = local.tm_mday,
                    .hour = local.tm_hour,
                    .minute = local.tm_min,
                    .second = local.tm_sec,
                    .nanosecond = microseconds * 1000};
  AppendHeader(out, t, file, line, flag);
  out += text;
  if (text.empty() || text.back() != '\n') out += '\n';
  return out;
}

// Replaces non-overlapping matches from left to right: "aaa" with secret "aa" gives replacement +
// "a". An empty secret returns the text unchanged, since find("") would match at every position.
std::string ReplaceAll(std::string_view text, std::string_view secret,
                       std::string_view replacement) {
  std::string out;
  if (secret.empty()) return std::string(text);
  size_t from = 0;
  for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

void AddSecret(std::string secret) {
  if (secret.empty()) return;
  LineLogger& logger = Instance();
  MutexLock lock(logger.mu);
  // Counted, so two registrations of the same secret need two removals.
  ++logger.secrets[std::move(secret)];
}

void RemoveSecret(std::string_view secret) {
  LineLogger& logger = Instance();
  MutexLock lock(logger.mu);
  const auto it = logger.secrets.find(secret);
  // An unknown secret is ignored, and the entry is erased when its count reaches zero.
  if (it != logger.secrets.end() && --it->second <= 0) logger.secrets.erase(it);
}

void Output(std::string_view text, const SourceLocation& where) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Keeps only the sub-second part, which goes from 0 to 999999.
  const int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm local{};
  localtime_r(&seconds, &local);

  LineLogger& logger = Instance();
  MutexLock lock(logger.mu);
  std::string shown(text);
  if (!logger.secrets.empty()) {
    // Longer secrets first, so that one holding another is replaced whole.
    std::vector<const std::string*> secrets;
    for (const auto& [secret, count] : logger.secrets) secrets.push_back(&secret);
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* secret : secrets) shown = ReplaceAll(shown, *secret, kRedacted);
  }
  const std::string line = FormatLogCall(logger.prefix, logger.flag, local, micros,
                                         where.file_name(), where.line(), shown);
  // A dropped line or a failing output is not the caller's concern.
  (void)logger.module_logger.Write(line);
}

std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> output) {
  LineLogger& logger = Instance();
  MutexLock lock(logger.mu);
  // Returns the previous output so the caller can restore it.
  std::shared_ptr<Writer> previous = logger.module_logger.output();
  logger.module_logger.SetOutput(std::move(output));
  return previous;
}

// change runs with mu held, so it is serialized with Output and SetOutput.
void ConfigureModuleLogger(const std::function<void(Logger&)>& change) {
  LineLogger& logger = Instance();
  MutexLock lock(logger.mu);
  change(logger.module_logger);
}

}  // namespace ruvo::logfilter

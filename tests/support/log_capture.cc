/*
 * Collects log output into a mutex-guarded list of strings for a test to read. Install saves the
 * current default level and output before taking over, and Uninstall puts both back, so Uninstall
 * must follow Install. Matching and All work on a copy taken by lines().
 */
#include "tests/support/log_capture.h"

#include "logfilter/logger.h"

namespace ruvo::testing {

std::shared_ptr<LogCapture> LogCapture::Install() {
  auto capture = std::make_shared<LogCapture>();
  // Read before StdFilterReset so that Uninstall restores the level in force before the reset.
  capture->level_ = logfilter::Default().lvl;
  logfilter::StdFilterReset();
  capture->previous_ = logfilter::SetOutput(capture);
  return capture;
}

void LogCapture::Uninstall() {
  logfilter::SetOutput(previous_);
  logfilter::SetDefaultLevel(level_);
}

Result<size_t> LogCapture::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(bytes);
  return bytes.size();
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(std::string_view needle) {
  std::vector<std::string> found;
  for (const std::string& line : lines()) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string LogCapture::All() {
  std::string all;
  for (const std::string& line : lines()) all += line;
  return all;
}

}  // namespace ruvo::testing

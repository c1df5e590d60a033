// Test support: the lines the program logs, collected for a test to read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/writer.h"
#include "logfilter/level.h"

namespace ruvo::testing {

// Collects every log line, all levels, from Install until Uninstall, which
// restores the output and the default filter's level that Install replaced.
class LogCapture : public Writer {
 public:
  // Resets the log filters so that every level is kept, and makes the new
  // capture the log's output.
  static std::shared_ptr<LogCapture> Install();
  void Uninstall();

  Result<size_t> Write(std::string_view bytes) override;
  std::vector<std::string> lines();
  // The lines that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle);
  // Every line, joined.
  std::string All();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Writer> previous_;
  logfilter::Level level_ = logfilter::Level::kUndefined;
};

}  // namespace ruvo::testing

// Runs the built ruvo program for a test: always inside a network namespace
// of its own (unshare -n), with a private HOME and XDG directories, and
// collects its standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace ruvo::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;          // exit status; -1 when killed or not run
  bool timed_out = false;   // killed after the time limit
  std::chrono::milliseconds elapsed{0};
};

// A temporary directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A private home for one test: a temporary directory with the cache and
// configuration directories that XDG_CACHE_HOME and XDG_CONFIG_HOME name.
class FakeHome : public TempDir {
 public:
  FakeHome();
};

struct RunOptions {
  // Extra environment entries ("NAME=value"); HOME, XDG_CACHE_HOME,
  // XDG_CONFIG_HOME and PATH are always set.
  std::vector<std::string> env;
  std::chrono::milliseconds limit{20000};
};

// The ruvo binary: $RUVO_BUILD_DIR/ruvo.
std::string RuvoPath();

// Runs `ruvo args...` with HOME=home, XDG_CACHE_HOME=home/cache and
// XDG_CONFIG_HOME=home/config.
RunResult RunRuvo(const std::string& home, const std::vector<std::string>& args,
                  const RunOptions& options = {});

}  // namespace ruvo::testing

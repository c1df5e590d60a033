// Runs the built ruvo program for a test: always inside a network namespace
// of its own (unshare -n), with the private home and environment of the
// program-test support, collecting its output and exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace ruvo::testing {

struct RunOptions {
  // Extra environment entries ("NAME=value"), each replacing a default of
  // the same name (see ProgramEnv).
  std::vector<std::string> env;
  std::chrono::milliseconds limit{20000};
};

// Runs `ruvo args...` with the environment ProgramEnv(home, options.env).
RunResult RunRuvo(const std::string& home, const std::vector<std::string>& args,
                  const RunOptions& options = {});

}  // namespace ruvo::testing

/*
 * Runs the built ruvo for a test: unshare -n, then the program, then the test's arguments, with
 * ProgramEnv and the time limit.
 */
#include "tests/main/run_ruvo.h"

namespace ruvo::testing {

RunResult RunRuvo(const std::string& home, const std::vector<std::string>& args,
                  const RunOptions& options) {
  std::vector<std::string> argv = {"unshare", "-n", BuildProgram("ruvo")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, ProgramEnv(home, options.env), options.limit);
}

}  // namespace ruvo::testing

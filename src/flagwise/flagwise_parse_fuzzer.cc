// Feeds arbitrary argument lists to the parser on a tree shaped like the
// program's, plus a few extra argument kinds (mandatory, variadic, typed,
// short-only), then renders the usage text and the JSON form of the result.
// The input is split into arguments at every NUL byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flagwise/flagwise.h"
#include "flagwise/program_tree_test_util.h"

using namespace ruvo::flagwise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kInitialised = [] {
    unsetenv(kUsageJsonVariable);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    return true;
  }();
  (void)kInitialised;

  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);

  auto root = testing::BuildProgramTree();
  auto extra = root->AddCommand("extra", "more kinds");
  extra->Add("!first", "mandatory");
  extra->Add("rest...", "", "the rest");
  extra->Add("--n...", "-n", int64_t{0}, "ints");
  extra->Add("--f", 0.0, "float");
  extra->Add("--d", "-d", Duration(0), "duration");
  extra->Add("--pick", std::vector<int64_t>{1, 2}, "choice");
  extra->Add("-x", "short only");
  extra->Add("--v...", "-v", "variadic bool");
  extra->AddCommand("deeper", "a sub-subcommand")->Add("--deep", "", "deep");

  CommandConfig::Outcome outcome = root->ParseCollect(args);
  (void)UsageText(*outcome.checked);
  (void)ToJson(*root);
  (void)root->Strings("listen");
  (void)extra->Ints("n");
  (void)extra->Durations("d");
  return 0;
}

// Loads arbitrary file contents as a configuration for a tree shaped like the
// program's (with a duration, a mandatory and a typed option added), then
// reads every value back through the getters.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "flagwise/program_tree_test_util.h"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto root = flagwise::testing::BuildProgramTree();
  root->Add("--wait", flagwise::Duration(0), "duration");
  root->Add("!--need", int64_t{0}, "mandatory");
  root->commands.at("logs")->AddCommand("deeper", "nested")->Add("--ratio", 0.5, "float");

  const Status s =
      config::ApplyConfigText(*root, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)s;
  for (const auto& [name, arg] : root->args) {
    (void)root->String(name);
    (void)root->Bool(name);
    (void)root->Duration(name);
  }
  (void)flagwise::UsageText(*root);
  (void)flagwise::ToJson(*root);
  return 0;
}

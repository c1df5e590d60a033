#include <gtest/gtest.h>

#include <cstdlib>

#include "flagwise/flagwise.h"
#include "flagwise/program_tree_test_util.h"

namespace ruvo::flagwise {
namespace {

using Args = std::vector<std::string>;

// Captures what the hooks would print or do instead of ending the process.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kUsageJsonVariable);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    handled_ = 0;
    status_ = exit_status_ = -1;
    errors_.clear();
    stdout_.clear();
    hooks_.handle_errors = [this](int status, const std::vector<Error>& errors) {
      ++handled_;
      status_ = status;
      for (const Error& e : errors) errors_.push_back(e.message());
    };
    hooks_.write_stdout = [this](std::string_view bytes) { stdout_ += bytes; };
    hooks_.exit = [this](int status) { exit_status_ = status; };
  }
  void TearDown() override {
    unsetenv(kUsageJsonVariable);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  }

  int handled_ = 0;
  int status_ = -1;
  int exit_status_ = -1;
  std::vector<std::string> errors_;
  ProcessHooks hooks_;
  std::string stdout_;
};

struct ErrorCase {
  Args args;
  std::vector<std::string> errors;
};

TEST_F(ParseTest, ErrorLinesOfTheProgramTree) {
  const std::string illegal_level =
      "logLevel -- illegal value verbose, must be one of [info debug trace warn error fatal off]";
  const std::vector<ErrorCase> cases = {
      {{"logs", "--dbPath", "/tmp/x.db"},
       {"--dbPath -- unknown flag", "got more parameters than defined arguments: /tmp/x.db"}},
      // A refused value is not consumed: it comes back as a positional token.
      {{"--logLevel", "verbose"},
       {illegal_level, "got more parameters than defined arguments: verbose"}},
      // The options test comes before the repetition test; the refused value
      // is not consumed and is then a positional token with no place.
      {{"--logLevel", "warn", "--logLevel=verbose"},
       {illegal_level, "got more parameters than defined arguments: verbose"}},
      {{"--listen", "a", "--listen", "b"},
       {"listen -- non-variadic argument added more than once",
        "got more parameters than defined arguments: b"}},
      {{"--avahi", "--avahi"}, {"avahi -- non-variadic argument added more than once"}},
      {{"--avahi", "--no-avahi"}, {"avahi -- non-variadic argument added more than once"}},
      {{"-aa"}, {"avahi -- non-variadic argument added more than once"}},
      {{"--no-listen", "x"},
       {"listen -- non-bool flag", "got more parameters than defined arguments: x"}},
      {{"--listen"}, {"listen -- flag needs a value"}},
      {{"--listen="}, {"listen -- flag needs a value"}},
      {{"--listen", "--avahi"}, {"listen -- flag requires argument"}},
      // A value beginning with "-" cannot follow "=" either.
      {{"--listen=-1"}, {"listen -- flag requires argument", "-1 -- unknown flag"}},
      // An option that already holds a value gets no second complaint.
      {{"--listen", "a", "--listen", "-a"}, {}},
      {{"---avahi", "--bogus"}, {"---avahi -- is not valid syntax", "--bogus -- unknown flag"}},
      {{"--bogus", "---x"},
       {"---x -- is not valid syntax", "--bogus -- unknown flag", "---x -- unknown flag"}},
      {{"-x"}, {"-x -- unknown flag"}},
      {{"--a"}, {}},  // "--a" is the short option a
      {{"foo", "--bogus"}, {"got more parameters than defined arguments: foo"}},
      {{"x"}, {"got more parameters than defined arguments: x"}},
      {{"so"}, {"got more parameters than defined arguments: so"}},
      // Root options after a subcommand name are unknown there.
      {{"scan", "--avahi"}, {"--avahi -- unknown flag"}},
      {{"--avahi", "scan", "--token", "t"},
       {"--token -- unknown flag", "got more parameters than defined arguments: t"}},
      {{"help", "logs", "extra"}, {"got more parameters than defined arguments: extra"}},
      // An empty argument ends the walk.
      {{"--avahi", "", "--bogus"}, {}},
      {{"--no-"}, {"--no- -- unknown flag"}},
      {{"-"}, {}},
      {{"--"}, {}},
  };
  for (const ErrorCase& c : cases) {
    SetUp();
    auto root = testing::BuildProgramTree();
    root->Parse(c.args, hooks_);
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "] ";
    EXPECT_EQ(errors_, c.errors) << joined;
    EXPECT_EQ(handled_, c.errors.empty() ? 0 : 1) << joined;
    if (!c.errors.empty()) {
      EXPECT_EQ(status_, 1) << joined;
    }
  }
}

TEST_F(ParseTest, ValuesAndSubcommands) {
  auto root = testing::BuildProgramTree();
  root->Parse(
      Args{"--listen=0.0.0.0:1", "-a", "--token", "", "--dbPath", "/tmp/x.db", "lo", "--clear"},
      hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->String("listen"), "0.0.0.0:1");
  EXPECT_TRUE(root->Bool("avahi"));
  EXPECT_TRUE(root->args.at("token")->IsSet());  // an empty value right after an option is its value
  EXPECT_EQ(root->String("dbPath"), "/tmp/x.db");
  ASSERT_NE(root->command, nullptr);
  EXPECT_EQ(root->command->name, "logs");
  EXPECT_TRUE(root->command->Bool("clear"));

  SetUp();
  root = testing::BuildProgramTree();
  root->Parse(Args{"--listen", "0.0.0.0:1", "h", "logs"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->String("listen"), "0.0.0.0:1");
  EXPECT_EQ(root->command->name, "help");
  EXPECT_EQ(root->command->String("subcommand"), "logs");

  // The first argument selects the subcommand, which parses the rest.
  SetUp();
  root = testing::BuildProgramTree();
  root->Parse(Args{"logs", "--no-clear"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(root->command->args.at("clear")->IsSet());
  EXPECT_FALSE(root->command->Bool("clear"));

  // An empty argument ends the walk: the token option is ignored.
  SetUp();
  root = testing::BuildProgramTree();
  root->Parse(Args{"--avahi", "", "--token", "x"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(root->Bool("avahi"));
  EXPECT_FALSE(root->args.at("token")->IsSet());
}

TEST_F(ParseTest, ShortFlagsAndEqualsForms) {
  auto root = NewCommand("t", "");
  root->Add("-a", "first");
  root->Add("-b", "second");
  root->Add("-n", int64_t{0}, "number");
  root->Add("pos...", "", "rest");
  root->Parse(Args{"-ab", "-n=5", "-a=x"}, hooks_);
  // "-a=x" sets a again (an error) and leaves x as a positional token.
  EXPECT_EQ(errors_, std::vector<std::string>{" -- non-variadic argument added more than once"});
  EXPECT_TRUE(root->Bool("a"));
  EXPECT_TRUE(root->Bool("b"));
  EXPECT_EQ(root->Int("n"), 5);
  EXPECT_EQ(root->Strings("pos"), (std::vector<std::string>{"x"}));

  // A value beginning with "-" reaches a positional argument only after "--".
  SetUp();
  root = NewCommand("t", "");
  root->Add("--n", int64_t{0}, "number");
  root->Add("pos...", "", "rest");
  root->Parse(Args{"--", "-5", "--n", "x=y"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->Strings("pos"), (std::vector<std::string>{"-5", "--n", "x=y"}));
  EXPECT_EQ(root->Int("n"), 0);
}

TEST_F(ParseTest, PositionalArguments) {
  auto root = NewCommand("t", "");
  root->Add("!first", "mandatory one");
  root->Add("rest...", "", "the others");
  root->AddCommand("sub", "a subcommand");
  // A mandatory positional argument takes a token even when it names a
  // subcommand; an optional one yields to the subcommand.
  root->Parse(Args{"--", "sub", "a", "b"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->String("first"), "sub");
  EXPECT_EQ(root->Strings("rest"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root->command, nullptr);

  SetUp();
  root = NewCommand("t", "");
  root->Add("!first", "mandatory one");
  root->Add("rest...", "", "the others");
  root->AddCommand("sub", "a subcommand");
  root->Parse(Args{"x", "sub"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->String("first"), "x");
  EXPECT_FALSE(root->args.at("rest")->IsSet());
  EXPECT_EQ(root->Strings("rest"), std::vector<std::string>{""});  // the default
  ASSERT_NE(root->command, nullptr);
  EXPECT_EQ(root->command->name, "sub");

  SetUp();
  root = NewCommand("t", "");
  root->Add("!first", "mandatory one");
  root->Add("rest...", "", "the others");
  root->AddCommand("sub", "a subcommand");
  root->Parse(Args{"a", "--rest", "x", "b"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->String("first"), "a");
  // Set by name after two dashes, then positionally.
  EXPECT_EQ(root->Strings("rest"), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(root->String("rest"), "x");

  SetUp();
  root = NewCommand("t", "");
  root->Add("opt", "optional one");
  root->AddCommand("sub", "a subcommand");
  root->Parse(Args{"--", "sub"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->command->name, "sub");  // a non-mandatory argument yields to a subcommand
  EXPECT_EQ(root->String("opt"), "");

  SetUp();
  root = NewCommand("t t", "");
  root->Add("!--need", "-n", "", "needed");
  root->Add("!-s", "", "short only");
  root->Parse(Args{}, hooks_);
  EXPECT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[0], "tt -- missing mandatory option: need / n");
  EXPECT_EQ(errors_[1], "tt -- missing mandatory option:  / s");
}

TEST_F(ParseTest, VariadicOption) {
  auto root = NewCommand("t", "");
  root->Add("--tags...", "", "tags");
  root->Add("--d...", "-d", Duration(0), "durations");
  root->Add("--v...", "-v", "verbose");
  root->Parse(Args{"--tags", "a", "--tags=b", "--d", "1s", "-d", "2m", "-vv", "--no-v"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->String("tags"), "a");
  EXPECT_EQ(root->Strings("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root->Durations("d"),
            (std::vector<Duration>{std::chrono::seconds(1), std::chrono::minutes(2)}));
  // A repeated variadic boolean keeps the last value.
  EXPECT_FALSE(root->Bool("v"));
}

TEST_F(ParseTest, GettersFallBackToDefaultThenZero) {
  auto root = NewCommand("t", "");
  root->Add("--str", "dflt", "text");
  root->Add("--int", int64_t{7}, "int");
  root->Add("--flt", 1.5, "float");
  root->Add("--bool", "-b", "bool");
  root->Add("--i", int64_t{1}, "unreachable by its long form");
  root->Parse(Args{"--int", "9"}, hooks_);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(root->String("str"), "dflt");
  EXPECT_EQ(root->Int("int"), 9);
  EXPECT_EQ(root->Float("flt"), 1.5);
  EXPECT_FALSE(root->Bool("bool"));
  // Other types and unknown names give the zero; no abbreviation.
  EXPECT_EQ(root->String("int"), "");
  EXPECT_EQ(root->Int("str"), 0);
  EXPECT_FALSE(root->Bool("str"));
  EXPECT_EQ(root->String("st"), "");
  EXPECT_TRUE(root->Strings("missing").empty());
  root->args.at("str")->default_value = int64_t{3};  // a configuration file may do this
  EXPECT_EQ(root->String("str"), "");
  root->args.at("bool")->default_value = true;
  EXPECT_TRUE(root->Bool("bool"));

  SetUp();
  root = NewCommand("t", "");
  root->Add("--i", int64_t{1}, "one-character long name");
  root->Parse(Args{"--i", "2"}, hooks_);
  EXPECT_EQ(errors_, (std::vector<std::string>{"--i -- unknown flag",
                                               "got more parameters than defined arguments: 2"}));
}

TEST_F(ParseTest, JsonSwitchWritesTheCheckedCommandEvenWithErrors) {
  setenv(kUsageJsonVariable, "", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  auto root = testing::BuildProgramTree();
  root->Parse(Args{"logs", "--bogus"}, hooks_);
  EXPECT_EQ(exit_status_, 0);
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(stdout_, ToJson(*root->commands.at("logs")));
  EXPECT_EQ(stdout_.back(), '}');
}

TEST_F(ParseTest, MatchCommand) {
  auto root = testing::BuildProgramTree();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scan", "scan"}, {"s", "scan"}, {"sn", "scan"},  {"snnn", "scan"}, {"lo", "logs"},
      {"l", "logs"},    {"h", "help"}, {"hpl", "help"}, {"x", ""},        {"so", ""},
      {"", ""},         {"S", ""},     {"scanx", ""},
  };
  for (const auto& [text, want] : cases) {
    auto got = root->MatchCommand(text);
    EXPECT_EQ(got ? got->name : "", want) << text;
  }
  auto lone = NewCommand("t", "");
  lone->AddCommand("\xC3\xA9t\xC3\xA9", "");
  EXPECT_NE(lone->MatchCommand(""), nullptr);              // empty text fits the only one
  EXPECT_NE(lone->MatchCommand("\xC3\xA9t"), nullptr);     // compared by code point
  EXPECT_EQ(lone->MatchCommand("\xC3\xA9\xA9"), nullptr);  // a stray byte is not a character
}

TEST(DetectSplitCombinedTest, Table) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"-abc", {"-a", "-b", "-c"}}, {"-a", {"-a"}}, {"-", {}},  {"-a=b", {"-a=b"}},
      {"--ab", {"--ab"}},           {"ab", {"ab"}}, {"", {""}}, {"-\xC3\xA9x", {"-\xC3\xA9", "-x"}},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(DetectSplitCombined(arg), want) << arg;
}

}  // namespace
}  // namespace ruvo::flagwise

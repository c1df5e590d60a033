/*
 * Exercises the configuration loader on the shared program tree. It covers file values becoming
 * defaults that command-line values override, value conversion, refusals with their exact texts,
 * settings tables, syntax errors, key order, candidate order, the size limit and the
 * environment-derived paths. SetUp builds a fresh tree and a per-test temporary directory. Tests
 * that need a clean tree partway through call SetUp again, and tests that declare settings tables
 * reset the global map before they end.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "flagwise/program_tree_test_util.h"

namespace ruvo::config {
namespace {

using flagwise::CommandConfig;
using flagwise::testing::BuildProgramTree;
using Args = std::vector<std::string>;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every parser error instead of letting it end the run, so tests can assert that none
    // occurred.
    hooks_.handle_errors = [this](int, const std::vector<Error>& errors) {
      for (const Error& e : errors) parse_errors_.push_back(e.message());
    };
    root_ = BuildProgramTree();
    // The process id and test name keep concurrent runs and different tests out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("ruvo-config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& contents) {
    const auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(path) << contents;
    return path.string();
  }

  // Loads `contents` into the program tree after parsing `args`, as the
  // entry does; returns the loader's error text ("" when none).
  std::string Load(const Args& args, const std::string& contents) {
    // Parsing comes first and loading second, as the program's entry does. File values then land
    // under values the command line already set, and parse errors go to parse_errors_.
    root_->Parse(args, hooks_);
    const Status s = ApplyConfigText(*root_, contents);
    return s.ok() ? "" : s.error().message();
  }

  flagwise::ProcessHooks hooks_;
  std::shared_ptr<CommandConfig> root_;
  std::filesystem::path dir_;
  std::vector<std::string> parse_errors_;
};

TEST_F(ConfigTest, ValuesBecomeDefaultsAndTheCommandLineWins) {
  EXPECT_EQ(Load({"--listen", "1.1.1.1:1", "--no-version"},
                 "listen = \"2.2.2.2:2\"\ntoken = \"secret\"\navahi = true\nversion = true\n"
                 "logLevel = \"debug\"\n[help]\nsubcommand = \"logs\"\n[scan]\n"),
            "");
  EXPECT_TRUE(parse_errors_.empty());
  EXPECT_EQ(root_->String("listen"), "1.1.1.1:1");
  EXPECT_EQ(flagwise::PlainText(root_->args.at("listen")->default_value), "2.2.2.2:2");
  EXPECT_EQ(root_->String("token"), "secret");
  EXPECT_TRUE(root_->Bool("avahi"));
  EXPECT_FALSE(root_->Bool("version"));
  EXPECT_FALSE(root_->args.at("logLevel")->IsSet());  // a file default is no command-line value
  EXPECT_EQ(root_->String("logLevel"), "debug");
  EXPECT_EQ(root_->commands.at("help")->String("subcommand"), "logs");
  // The usage text shows the defaults from the file.
  EXPECT_NE(flagwise::UsageText(*root_).find("(2.2.2.2:2 [1.1.1.1:1])"), std::string::npos);
}

// Each SetUp gives a fresh tree. The second case shows --no-clear overriding the file, and the
// third reaches the same logs table through a dotted key.
TEST_F(ConfigTest, LogsClearAgainstNoClear) {
  EXPECT_EQ(Load({"logs"}, "[logs]\nclear = true\n"), "");
  EXPECT_TRUE(root_->command->Bool("clear"));

  SetUp();
  EXPECT_EQ(Load({"logs", "--no-clear"}, "[logs]\nclear = true\n"), "");
  EXPECT_FALSE(root_->command->Bool("clear"));
  // Dotted keys are tables too.
  SetUp();
  EXPECT_EQ(Load({"l"}, "logs.clear = true\n"), "");
  EXPECT_TRUE(root_->command->Bool("clear"));
}

// Values keep their TOML type. The integer leaves the text getter empty while Int reads 9192, the
// text "true" leaves avahi false, and 1.5 becomes a float default on help.
TEST_F(ConfigTest, TypesAreNotComparedWithTheDeclaredOnes) {
  EXPECT_EQ(Load({}, "listen = 9192\navahi = \"true\"\nhelp = 1.5\n"), "");
  EXPECT_EQ(root_->String("listen"), "");
  EXPECT_EQ(root_->Int("listen"), 9192);
  EXPECT_FALSE(root_->Bool("avahi"));
  EXPECT_FALSE(root_->Bool("help"));
  EXPECT_EQ(root_->Float("help"), 1.5);
}

// Each case runs on a fresh tree. The empty logLevel afterwards shows that no refused value was
// stored.
TEST_F(ConfigTest, RefusedKeysAndValues) {
  const std::string levels = "[info debug trace warn error fatal off]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a = true", "unknown arg/flag a"},
      {"bogus = 1", "unknown arg/flag bogus"},
      {"[nope]\nx = 1", "didn't find subcommand nope in ruvo"},
      {"[logs]\nlisten = \"x\"", "unknown arg/flag listen"},
      {"[logs.deeper]\nx = 1", "didn't find subcommand deeper in logs"},
      {"listen = { a = 1 }", "didn't find subcommand listen in ruvo"},
      {"logLevel = \"loud\"", "logLevel must be one of " + levels + ", and loud was not"},
      {"logLevel = 3", "logLevel must be one of " + levels + ", and 3 was not"},
      {"listen = [1, 2]", "unrecognized type array for listen"},
      {"[[logs]]\nclear = true", "unknown arg/flag logs"},
      {"[[listen]]\nx = 1", "unrecognized type array for listen"},
      {"token = 1979-05-27", "unrecognized type date for token"},
      {"token = 07:32:00", "unrecognized type time for token"},
      {"token = 1979-05-27T07:32:00Z", "unrecognized type date-time for token"},
  };
  for (const auto& [contents, want] : cases) {
    // SetUp replaces the tree but not the settings-table map.
    SetUp();
    EXPECT_EQ(Load({}, contents), want) << contents;
    EXPECT_EQ(root_->String("logLevel"), "") << contents;
  }
}

// Declared settings tables survive the SetUp calls below, so every case still sees "look" and "".
TEST_F(ConfigTest, SettingsTables) {
  // A table of settings outside the command tree, and top-level settings.
  auto table = flagwise::NewCommand("look", "");
  table->Add("--unread", "counts");
  // The list passed to Add becomes the allowed options, as the refusal texts below show.
  table->Add("--order", std::vector<std::string>{"stored", "recent"}, "order");
  table->Add("--clock", std::vector<int64_t>{12, 24}, "clock");
  DeclareSettingsTable(table);
  auto top = flagwise::NewCommand("", "");
  top->Add("--region", "US", "region");
  DeclareSettingsTable(top);

  EXPECT_EQ(Load({}, "region = \"DE\"\n[look]\nunread = true\norder = \"recent\"\nclock = 24\n"),
            "");
  EXPECT_TRUE(SettingsTable("look")->Bool("unread"));
  EXPECT_EQ(SettingsTable("look")->String("order"), "recent");
  EXPECT_EQ(SettingsTable("look")->Int("clock"), 24);
  EXPECT_EQ(SettingsTable("")->String("region"), "DE");
  EXPECT_EQ(SettingsTable("nothing"), nullptr);

  // Settings tables are reached only from the top level ([logs.look] fails), and a top-level key
  // must be declared in the "" table (unread fails).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[look]\nclock = 13", "clock must be one of [12 24], and 13 was not"},
      {"[look]\norder = \"newest\"", "order must be one of [stored recent], and newest was not"},
      {"[look]\nbogus = 1", "unknown arg/flag bogus"},
      {"[logs.look]\nunread = true", "didn't find subcommand look in logs"},
      {"[look.deeper]\nx = 1", "didn't find subcommand deeper in look"},
      {"unread = true", "unknown arg/flag unread"},
  };
  for (const auto& [contents, want] : cases) {
    SetUp();
    EXPECT_EQ(Load({}, contents), want) << contents;
  }
  // Clears the global map so later tests start without these tables.
  ResetSettingsTablesForTesting();
  EXPECT_EQ(SettingsTable("look"), nullptr);
}

// A setting declared as a list of texts takes one text or an array of them;
// an option never takes an array.
TEST_F(ConfigTest, ListOfTextsSetting) {
  auto top = flagwise::NewCommand("", "");
  auto paths = top->Add("--contacts", "", "files");
  // Replacing the default with an empty list and recomputing the type makes this the "[]string"
  // argument that the loader lets take arrays.
  paths->default_value = std::vector<std::string>{};
  paths->type = flagwise::TypeName(paths->default_value);
  DeclareSettingsTable(top);
  EXPECT_TRUE(SettingsTable("")->Strings("contacts").empty());

  const std::vector<std::pair<std::string, std::vector<std::string>>> accepted = {
      {"contacts = \"/a.vcf\"", {"/a.vcf"}},
      {"contacts = [\"/a.vcf\", \"/b.vcf\"]", {"/a.vcf", "/b.vcf"}},
      {"contacts = []", {}},
  };
  // No SetUp between cases: each load replaces the previous default, and an empty array gives an
  // empty list.
  for (const auto& [contents, want] : accepted) {
    EXPECT_EQ(Load({}, contents), "") << contents;
    EXPECT_EQ(SettingsTable("")->Strings("contacts"), want) << contents;
  }
  EXPECT_EQ(Load({}, "contacts = [\"/a.vcf\", 2]"), "unrecognized type array for contacts");
  // listen is a plain text option, so even an array of texts is refused.
  EXPECT_EQ(Load({}, "listen = [\"a\"]"), "unrecognized type array for listen");
  ResetSettingsTablesForTesting();
}

TEST_F(ConfigTest, SyntaxErrorAppliesNothingAndFirstErrorStops) {
  std::string error = Load({}, "token = \"t\"\nlisten = \n");
  EXPECT_NE(error, "");
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(root_->String("token"), "");

  // Keys apply in ascending order: avahi, bogus (fails), token (never reached).
  SetUp();
  EXPECT_EQ(Load({}, "token = \"t\"\nbogus = 1\navahi = true\n"), "unknown arg/flag bogus");
  EXPECT_TRUE(root_->Bool("avahi"));
  EXPECT_EQ(root_->String("token"), "");

  SetUp();
  // Raw bytes inside a string value make the load fail.
  EXPECT_NE(Load({}, std::string("token = \"\xff\"\n", 12)), "");
  SetUp();
  // The explicit length keeps the embedded NUL, which a C-string constructor would stop at. All 12
  // bytes reach the parser.
  EXPECT_NE(Load({}, std::string("a = 1\0b = 2\n", 12)), "");
}

TEST_F(ConfigTest, DurationsOptionsAndMandatory) {
  auto root = flagwise::NewCommand("tool", "");
  root->Add("--wait", flagwise::Duration(0), "how long");
  root->Add("!--need", "", "needed");
  root->Add("--mode", std::vector<std::string>{"fast", "slow"}, "mode");
  root->Add("--odd", "", "odd");
  // A single text where a list is expected drives the loader into its internal-error branch.
  root->args.at("odd")->options = std::string("x");

  // "1m30s" parses to 90 seconds. The mandatory need is given only by the file.
  EXPECT_TRUE(ApplyConfigText(*root, "wait = \"1m30s\"\nneed = \"yes\"\nmode = \"slow\"").ok());
  EXPECT_EQ(root->Duration("wait"), std::chrono::seconds(90));
  EXPECT_EQ(root->String("mode"), "slow");
  // A mandatory argument is given by the file.
  EXPECT_TRUE(root->args.at("need")->IsSet());
  EXPECT_EQ(root->String("need"), "yes");
  std::vector<std::string> errors;
  flagwise::ProcessHooks hooks;
  hooks.handle_errors = [&errors](int, const std::vector<Error>& e) {
    for (const Error& x : e) errors.push_back(x.message());
  };
  // Parsing with no arguments reports no error because the file already made need count as set.
  root->Parse(Args{}, hooks);
  EXPECT_TRUE(errors.empty());

  const Status bad = ApplyConfigText(*root, "wait = \"soon\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "wait must be a Duration but could not be parse soon as one: invalid duration \"soon\"");
  ASSERT_NE(bad.error().cause(), nullptr);
  // The integer is stored as an int64, not a Duration, so the Duration getter reads 0.
  EXPECT_EQ(ApplyConfigText(*root, "wait = 5").ok(), true);  // an integer is kept as it is
  EXPECT_EQ(root->Duration("wait"), flagwise::Duration(0));
  EXPECT_EQ(ApplyConfigText(*root, "odd = \"x\"").error().message(),
            "internal error: odd options must be an array, was string");
}

// The wrapping reader records each path it is asked for, which shows how far the search went.
TEST_F(ConfigTest, CandidateOrder) {
  const std::string global = WriteFile("etc/config", "token = \"global\"\n");
  const std::string user = WriteFile("user/config", "token = \"user\"\n");
  const std::string missing = (dir_ / "missing/config").string();
  std::vector<std::string> read;
  auto reader = [&read](const std::string& path) {
    read.push_back(path);
    return ReadConfigFile(path);
  };

  // Both exist: only the system-wide file is read.
  ASSERT_TRUE(LoadConfigFrom(*root_, {global, user, ""}, reader).ok());
  EXPECT_EQ(root_->String("token"), "global");
  EXPECT_EQ(read, std::vector<std::string>{global});

  SetUp();
  read.clear();
  // The empty candidate is never passed to the reader, and the missing file moves the search on to
  // the user file.
  ASSERT_TRUE(LoadConfigFrom(*root_, {missing, "", user}, reader).ok());
  EXPECT_EQ(root_->String("token"), "user");
  EXPECT_EQ(read, (std::vector<std::string>{missing, user}));

  // No file at all: nothing changes.
  SetUp();
  ASSERT_TRUE(LoadConfigFrom(*root_, {missing, ""}, ReadConfigFile).ok());
  EXPECT_EQ(root_->String("token"), "");

  // An unreadable system-wide file stops the search with its error.
  SetUp();
  read.clear();
  // Fails every path as a permission error, so the search must stop after the first.
  auto denied = [&read](const std::string& path) -> Result<std::optional<std::string>> {
    read.push_back(path);
    return Error("open " + path + ": permission denied", ErrorCode::kSystem);
  };
  const Status s = LoadConfigFrom(*root_, {global, user}, denied);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + global + ": permission denied");
  EXPECT_EQ(read, std::vector<std::string>{global});
  EXPECT_EQ(root_->String("token"), "");

  // A system-wide "file" that cannot be read (a directory) is an error too.
  SetUp();
  // The etc directory exists from the first WriteFile, so this candidate is a directory, not a
  // missing file.
  const std::string as_dir = (dir_ / "etc").string();
  const Status dir_status = LoadConfigFrom(*root_, {as_dir, user}, ReadConfigFile);
  ASSERT_FALSE(dir_status.ok());
  EXPECT_EQ(dir_status.error().message(), "read " + as_dir + ": is a directory");
  EXPECT_EQ(root_->String("token"), "");
}

// A file of the largest size is read whole; one byte more is refused.
TEST_F(ConfigTest, ReadConfigFileSizeLimit) {
  // Writes exactly kMaxConfigBytes bytes, one under the kMaxConfigBytes + 1 read cap.
  const std::string largest = WriteFile("largest", std::string(kMaxConfigBytes, '#'));
  const Result<std::optional<std::string>> read = ReadConfigFile(largest);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->size(), kMaxConfigBytes);

  const std::string larger = WriteFile("larger", std::string(kMaxConfigBytes + 1, '#'));
  const Result<std::optional<std::string>> refused = ReadConfigFile(larger);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "read " + larger + ": file too large");
}

TEST_F(ConfigTest, CandidatePaths) {
  EXPECT_EQ(SystemConfigPath("ruvo"), "/etc/ruvo/config");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copies are kept because a later setenv may invalidate the pointers getenv returned.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";

  setenv("XDG_CONFIG_HOME", "/x/conf", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  setenv("HOME", "/home/u", 1);             // NOLINT(concurrency-mt-unsafe): no other thread yet
  EXPECT_EQ(UserConfigPath("ruvo"), "/x/conf/ruvo/config");
  // An empty XDG_CONFIG_HOME falls back to HOME, just as an unset one does.
  setenv("XDG_CONFIG_HOME", "", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  EXPECT_EQ(UserConfigPath("ruvo"), "/home/u/.config/ruvo/config");
  unsetenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe): no other thread yet
  EXPECT_EQ(UserConfigPath("ruvo"), "/home/u/.config/ruvo/config");
  unsetenv("HOME");  // NOLINT(concurrency-mt-unsafe): no other thread yet
  // With both variables unset there is no per-user candidate.
  EXPECT_EQ(UserConfigPath("ruvo"), "");

  // LoadConfig reads the per-user file when the system-wide one is absent
  // (skipped when this machine happens to have one).
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  WriteFile("ruvo/config", "token = \"from-xdg\"\n");
  // A real system-wide file would be read first and hide the per-user one, so the check is skipped
  // then.
  if (access("/etc/ruvo/config", F_OK) != 0) {
    EXPECT_TRUE(LoadConfig(*root_).ok());
    EXPECT_EQ(root_->String("token"), "from-xdg");
  }

  // Restored while no other thread runs.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  // Restores the environment the test found, including unsetting a variable that was absent
  // before.
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  else unsetenv("HOME");
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace ruvo::config

// The shell completions in completions/ against the built program, as each
// shell runs them: subcommands, options, fixed values and the numbers of a
// test database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "server/message_store.h"
#include "tests/main/run_ruvo.h"

namespace ruvo::testing {
namespace {

// The non-empty lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The words as a shell array's elements, each in single quotes.
std::string QuotedWords(const std::vector<std::string>& words) {
  std::string quoted;
  for (const std::string& word : words) quoted += " '" + word + "'";
  return quoted;
}

bool Has(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = server::OpenMessageStore(home_.path() + "/cache/ruvo/ruvo.db");
    ASSERT_TRUE(store.ok()) << store.error().message();
    const auto at = std::chrono::system_clock::now();
    ASSERT_TRUE((*store)->RecordMessage(false, "+15551234567", "hi", at).ok());
    ASSERT_TRUE((*store)->RecordMessage(true, "+447700900123", "hello", at).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }

  // Runs `script` in `shell` with the built ruvo first on PATH, in a network
  // namespace of its own like every run of the program.
  RunResult RunShell(const std::vector<std::string>& shell, const std::string& script) {
    std::vector<std::string> argv = {"unshare", "-n"};
    argv.insert(argv.end(), shell.begin(), shell.end());
    argv.push_back(script);
    const std::string build = BuildProgram("ruvo");
    const std::string path = "PATH=" + build.substr(0, build.rfind('/')) + ":/usr/bin:/bin";
    return RunProgram(argv, ProgramEnv(home_.path(), {path}));
  }

  // COMPREPLY of the bash function for the words of `line` (the last one
  // may be empty: the cursor stands after a space).
  std::vector<std::string> Bash(const std::vector<std::string>& words) {
    const std::string array = QuotedWords(words);
    const RunResult r =
        RunShell({"bash", "-c"}, std::string("source ") + RUVO_SOURCE_DIR +
                                     "/completions/ruvo.bash; COMP_WORDS=(" + array +
                                     "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                     "; _ruvo; printf '%s\\n' \"${COMPREPLY[@]}\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return Lines(r.out);
  }

  // The values fish offers for `line` (fish prints "VALUE<TAB>DESCRIPTION").
  std::vector<std::string> Fish(const std::string& line) {
    const RunResult r = RunShell({"fish", "--no-config", "-c"},
                                 std::string("source ") + RUVO_SOURCE_DIR +
                                     "/completions/ruvo.fish; complete -C '" + line + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> values;
    for (const std::string& l : Lines(r.out)) values.push_back(l.substr(0, l.find('\t')));
    return values;
  }

  // What zsh's function hands to _describe for `words` (the last one under
  // the cursor). The completion system itself needs a terminal, so
  // _describe and _files stand in: they print what they were given.
  std::vector<std::string> Zsh(const std::vector<std::string>& words) {
    const std::string array = QuotedWords(words);
    const RunResult r =
        RunShell({"zsh", "-fc"},
                 "_describe() { shift 3; print -l -- ${(P)1}; }; _files() { print :path; }; "
                 "words=(" +
                     array + "); CURRENT=" + std::to_string(words.size()) + "; source " +
                     RUVO_SOURCE_DIR + "/completions/_ruvo");
    EXPECT_EQ(r.status, 0) << r.err;
    return Lines(r.out);
  }

  HomeDir home_;
};

TEST_F(CompletionTest, BashOffersSubcommandsOptionsValuesAndNumbers) {
  EXPECT_TRUE(Has(Bash({"ruvo", ""}), "export"));
  EXPECT_TRUE(Has(Bash({"ruvo", "exp"}), "export"));
  const std::vector<std::string> export_options = Bash({"ruvo", "export", "--"});
  EXPECT_TRUE(Has(export_options, "--format")) << ::testing::PrintToString(export_options);
  EXPECT_EQ(Bash({"ruvo", "export", "--format", ""}), (std::vector<std::string>{"jsonl", "csv"}));
  EXPECT_EQ(Bash({"ruvo", "send", "+44"}), (std::vector<std::string>{"+447700900123"}));
  EXPECT_EQ(Bash({"ruvo", "export", "555"}), (std::vector<std::string>{"+15551234567"}));
  EXPECT_TRUE(Has(Bash({"ruvo", "--logLevel", "de"}), "debug"));
  // The database the line names is the one asked: this one does not exist.
  EXPECT_TRUE(Bash({"ruvo", "--dbPath", "/nonexistent/x.db", "send", ""}).empty());
}

TEST_F(CompletionTest, FishOffersTheSame) {
  EXPECT_TRUE(Has(Fish("ruvo exp"), "export"));
  EXPECT_TRUE(Has(Fish("ruvo export --f"), "--format"));
  EXPECT_EQ(Fish("ruvo send +1"), (std::vector<std::string>{"+15551234567"}));
}

TEST_F(CompletionTest, ZshOffersTheSame) {
  // Each candidate with its description after a colon.
  const std::vector<std::string> subcommands = Zsh({"ruvo", "exp"});
  ASSERT_EQ(subcommands.size(), 1u) << ::testing::PrintToString(subcommands);
  EXPECT_TRUE(subcommands[0].starts_with("export:print the stored messages")) << subcommands[0];
  EXPECT_EQ(Zsh({"ruvo", "export", "--format", ""}), (std::vector<std::string>{"jsonl", "csv"}));
  EXPECT_EQ(Zsh({"ruvo", "send", "+44"}), (std::vector<std::string>{"+447700900123"}));
  EXPECT_EQ(Zsh({"ruvo", "--dbPath", "/tm"}), (std::vector<std::string>{":path"}));
}

// Completing reads the database and leaves it as it was, and never creates
// one where none is.
TEST_F(CompletionTest, NeverCreatesADatabase) {
  const std::string missing = home_.path() + "/none.db";
  (void)Bash({"ruvo", "--dbPath", missing, "send", ""});
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace ruvo::testing

#include "flagwise/completion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ruvo::flagwise {
namespace {

// A tree shaped like the program's: root options, a subcommand with a fixed
// value list and a variadic positional, one with a mandatory positional.
std::shared_ptr<CommandConfig> Tree() {
  auto root = std::make_shared<CommandConfig>("ruvo", "root");
  root->Add("--dbPath", "/tmp/x.db", "database");
  root->Add("--avahi", "-a", "discovery");
  root->Add("--logLevel", std::vector<std::string>{"info", "debug", "trace"}, "level");
  root->AddCommand("scan", "scan for RestSMS");
  auto send = root->AddCommand("send", "send an SMS");
  send->Add("!number", "", "recipient");
  send->Add("text...", "", "words");
  auto exporter = root->AddCommand("export", "print messages");
  exporter->Add("--format", std::vector<std::string>{"jsonl", "csv"}, "format");
  exporter->Add("number...", "", "numbers");
  root->AddCommand("status", "one line");
  return root;
}

// Numbers for "number" arguments, paths for "dbPath"; records what it was
// asked so a test can see which command the walk ended in.
Completion Source(const CommandConfig& command, const Arg& arg, std::string_view prefix) {
  Completion out;
  if (arg.name == "dbPath") {
    out.paths = true;
  } else if (arg.name == "number") {
    for (std::string number : {"+15551234567", "+447700900123"}) {
      if (number.starts_with(prefix)) out.candidates.push_back({number, command.name});
    }
  }
  return out;
}

std::vector<std::string> Values(const Completion& completion) {
  std::vector<std::string> values;
  for (const CompletionCandidate& candidate : completion.candidates) {
    values.push_back(candidate.value);
  }
  return values;
}

TEST(CompleteWords, FollowsTheParsersWalk) {
  using V = std::vector<std::string>;
  struct Case {
    V words;
    V expected;
  };
  const Case cases[] = {
      {{""}, {"export", "scan", "send", "status"}},
      {{"s"}, {"scan", "send", "status"}},
      {{"--"}, {"--avahi", "--dbPath", "--logLevel"}},
      {{"--logLevel", ""}, {"info", "debug", "trace"}},
      {{"--logLevel", "d"}, {"debug"}},
      {{"--logLevel=t"}, {"--logLevel=trace"}},
      // bash splits at "=".
      {{"--logLevel", "=", "i"}, {"info"}},
      {{"-a", "exp", "--f"}, {"--format"}},
      {{"export", "--format", ""}, {"jsonl", "csv"}},
      {{"export", "--format", "csv", "+4"}, {"+447700900123"}},
      // A variadic positional keeps offering values.
      {{"export", "+15551234567", "+1"}, {"+15551234567"}},
      // A mandatory positional hides the subcommands: only numbers.
      {{"send", ""}, {"+15551234567", "+447700900123"}},
      // After the number, free text: nothing to offer.
      {{"send", "+15551234567", ""}, {}},
      // A word the parser would refuse ends the completion.
      {{"nonsense", ""}, {}},
      // A bool option takes no value: subcommands follow.
      {{"--avahi", "st"}, {"status"}},
  };
  auto root = Tree();
  for (const Case& c : cases) {
    EXPECT_EQ(Values(CompleteWords(*root, c.words, Source)), c.expected)
        << "words: " << ::testing::PrintToString(c.words);
  }
}

TEST(CompleteWords, PathOptionsAskForFileCompletion) {
  auto root = Tree();
  const Completion completion = CompleteWords(*root, {"--dbPath", "/tm"}, Source);
  EXPECT_TRUE(completion.paths);
  EXPECT_EQ(CompletionLines(completion), ":path\n");
}

TEST(CompletionLines, OneCandidateALineWithItsDescription) {
  Completion completion;
  completion.candidates = {{"--format", "Output\tformat"}, {"bad\nvalue", ""}, {"csv", ""}};
  EXPECT_EQ(CompletionLines(completion), "--format\tOutput format\ncsv\n");
}

}  // namespace
}  // namespace ruvo::flagwise

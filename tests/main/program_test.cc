// The command line of the built program: help forms, the version line,
// parse errors and the JSON form of the command tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ruvo_version.h"
#include "tests/main/run_ruvo.h"

namespace ruvo::testing {
namespace {

// The version line of this build: the release number, and the commit when
// built from a checkout. The root's help ends with it too.
const std::string kVersionLine = std::string("ruvo ") + RUVO_VERSION + "\n";

// Appends spaces up to `width` and never truncates, so a longer text pushes the next column right;
// Pad("--dbPath", 17) is 8 characters plus 9 spaces.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A flag line of the usage text: label and type columns of 17, then the
// description, the options part and the defaults part.
std::string FlagLine(const std::string& label, const std::string& type,
                     const std::string& description, const std::string& defaults) {
  return "    " + Pad(label, 17) + Pad(type, 17) + description + "  (" + defaults + ")\n";
}

// A boolean flag takes two lines: the flag with an empty type column, then its --no- form, whose
// parenthesised part always reads "false" and follows a single space rather than two, as
// kLogsUsage shows for --clear.
std::string BoolFlagLines(const std::string& name, const std::string& label,
                          const std::string& description, const std::string& defaults) {
  return FlagLine(label, "", description, defaults) + "    " + Pad("--no-" + name, 17) +
         std::string(17, ' ') + description + " (false)\n";
}

// The whole expected root help. `db_path` is the --dbPath default for the test's home.
// `help_defaults` and `version_defaults` are "false", or "false true" when that flag was given on
// the command line.
std::string RootUsage(const std::string& db_path, const std::string& help_defaults,
                      const std::string& version_defaults = "false") {
  // Command names are padded to 34, the width of the flag label and type columns together, so
  // descriptions of commands and flags start in the same column.
  return "USAGE: ruvo [args] [commands]\n"
         "  ruvo is a desktop TUI that uses your phone to send and receive SMSes\n"
         "\n"
         "  Commands:\n"
         "    " +
         Pad("export", 34) +
         "print the stored messages, oldest first; exit 3 if damage was skipped\n"
         "    " +
         Pad("help", 34) +
         "Get help for a subcommand (export, logs, outbox, scan, search, send, serve, status)\n"
         "    " +
         Pad("logs", 34) +
         "dump all log messages\n"
         "    " +
         Pad("outbox", 34) +
         "list the messages the phone has not accepted yet\n"
         "    " +
         Pad("scan", 34) +
         "scan for RestSMS\n"
         "    " +
         Pad("search", 34) +
         "print the messages that hold every term, newest first; exit 1 if none does\n"
         "    " +
         Pad("send", 34) +
         "send an SMS and record it (exit 3: unconfirmed, the phone may have sent it)\n"
         "    " +
         Pad("serve", 34) +
         "receive, send and notify in the background, without a screen; screens started later "
         "attach to it\n"
         "    " +
         Pad("status", 34) +
         "print conversations, unread and newest message in one line; exit 3 if damage was "
         "skipped\n"
         "\n"
         "  Arguments:\n"
         "\n"
         "  Flags:\n" +
         BoolFlagLines("avahi", "--avahi / -a", "Enable Network Service Discovery to find RestSMS",
                       "false") +
         FlagLine("--dbPath", "<string>", "specify the message database location", db_path) +
         BoolFlagLines("help", "--help", "Print help", help_defaults) +
         FlagLine("--listen", "<string>", "interface and port on which to listen", "0.0.0.0:9192") +
         FlagLine("--logLevel", "<string>",
                  "Set the log level [info debug trace warn error fatal off]", "") +
         FlagLine("--restSmsUrl", "<string>",
                  "RestSMS send-SMS URL. Not required if RestSMS is configured to enable Network "
                  "Service Discovery -- use `-a` instead",
                  "http://192.168.1.100:8090/send") +
         FlagLine("--token", "<string>", "RestSMS authorization token (if set)", "") +
         BoolFlagLines("version", "--version", "Print version", version_defaults);
}

// The logs help is spelled out literally rather than built with BoolFlagLines, so the 34-character
// column is also checked by hand.
const char kLogsUsage[] =
    "USAGE: logs [args]\n"
    "  dump all log messages\n"
    "\n"
    "  Commands:\n"
    "\n"
    "  Arguments:\n"
    "\n"
    "  Flags:\n"
    "    --clear                           Clear all logs  (false)\n"
    "    --no-clear                        Clear all logs (false)\n";

// Each case runs the program under one private home and compares standard output, standard error
// and exit status exactly.
TEST(ProgramTest, CommandLines) {
  HomeDir home;
  // The --dbPath default the help prints for this home; DbPathFallsBackToHome covers the other
  // default.
  const std::string db = home.path() + "/cache/ruvo/ruvo.db";
  // Root help is followed by a blank line and then the version line.
  const std::string root_usage = RootUsage(db, "false") + "\n" + kVersionLine;
  // With --help on the command line, the help flag's parenthesised part shows the given value
  // after the default: "false true".
  const std::string root_usage_help_given = RootUsage(db, "false true") + "\n" + kVersionLine;
  // The help command first prints its subcommand argument; with none given it is the empty string.
  const std::string empty = "subcommand = \"\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // Among the cases: "h" acts like help, an unknown name after help falls back to root help, and
  // --version before a subcommand prints only the version and exits 0. Root flags placed after a
  // subcommand are rejected as unknown, and their value is left over as an extra argument.
  const Case cases[] = {
      {{"help"}, empty + root_usage, "", 0},
      {{"h"}, empty + root_usage, "", 0},
      {{"--help"}, empty + root_usage_help_given, "", 0},
      {{"--version", "--help"},
       empty + RootUsage(db, "false true", "false true") + "\n" + kVersionLine,
       "",
       0},
      {{"help", "logs"}, "subcommand = \"logs\"\n" + std::string(kLogsUsage), "", 0},
      {{"help", "nothing"}, "subcommand = \"nothing\"\n" + root_usage, "", 0},
      {{"--version", "logs"}, kVersionLine, "", 0},
      {{"logs", "--dbPath", "/tmp/x.db"},
       "",
       "--dbPath -- unknown flag\ngot more parameters than defined arguments: /tmp/x.db\n",
       1},
      {{"--logLevel", "verbose"},
       "",
       // The value that failed is not consumed: it is walked as a token of its own.
       "logLevel -- illegal value verbose, must be one of [info debug trace warn error fatal "
       "off]\ngot more parameters than defined arguments: verbose\n",
       1},
      {{"--avahi", "--avahi"}, "", "avahi -- non-variadic argument added more than once\n", 1},
      {{"--listen"}, "", "listen -- flag needs a value\n", 1},
      {{"--bogus", "scan"}, "", "--bogus -- unknown flag\n", 1},
      {{"x"}, "", "got more parameters than defined arguments: x\n", 1},
      // scan, search, send and status all fit "s"; "scn" is scan's shortest form now.
      {{"s"}, "", "got more parameters than defined arguments: s\n", 1},
      {{"send"}, "", "send -- missing mandatory option: number / \n", 1},
      {{"export", "--format", "xml"},
       "",
       "format -- illegal value xml, must be one of [jsonl csv]\n",
       1},
      {{"status", "--dbPath", "/tmp/x.db"},
       "",
       "--dbPath -- unknown flag\ngot more parameters than defined arguments: /tmp/x.db\n",
       1},
  };
  for (const Case& c : cases) {
    std::string line;
    // The joined arguments label every expectation, so a failure names its command line.
    for (const std::string& a : c.args) line += " " + a;
    const RunResult r = RunRuvo(home.path(), c.args);
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.status, c.status) << line;
  }
}

// With FLAGWISE_USAGE_JSON present, even empty and even after arguments that would otherwise fail,
// the program prints the command tree as JSON and exits 0.
TEST(ProgramTest, UsageJsonEvenWithErrorsAndEmptyValue) {
  HomeDir home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--bogus", "--listen"}}) {
    const RunResult r = RunRuvo(home.path(), args, {.env = {"FLAGWISE_USAGE_JSON="}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    // The JSON is printed without a trailing newline.
    EXPECT_NE(r.out.back(), '\n');
    // With exceptions off, bad JSON yields a discarded value, which the next assertion reports
    // together with the output, instead of throwing.
    const auto json = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out;
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they appear in the text, so this checks the exact
    // top-level key order.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Commands", "Command", "Args", "ArgNames",
                                              "Description"}));
    EXPECT_EQ(json["Name"], "ruvo");
    EXPECT_TRUE(json["Command"].is_null());
    EXPECT_EQ(json["ArgNames"], nlohmann::ordered_json::array());
    const auto& level = json["Args"]["logLevel"];
    EXPECT_EQ(level["Options"],
              nlohmann::ordered_json({"info", "debug", "trace", "warn", "error", "fatal", "off"}));
    EXPECT_EQ(level["DefaultValue"], "");
    EXPECT_EQ(json["Args"]["avahi"]["ShortName"], "a");
    // The dbPath default in the JSON comes from the same home-based path the help text shows.
    EXPECT_EQ(json["Args"]["dbPath"]["DefaultValue"], home.path() + "/cache/ruvo/ruvo.db");
    EXPECT_EQ(json["Commands"]["help"]["ArgNames"], nlohmann::ordered_json({"subcommand"}));
    EXPECT_EQ(json["Commands"]["logs"]["Args"]["clear"]["Type"], "bool");
    const auto& send = json["Commands"]["send"];
    EXPECT_EQ(send["ArgNames"], nlohmann::ordered_json({"number", "text"}));
    EXPECT_EQ(send["Args"]["number"]["IsMandatory"], true);
    EXPECT_EQ(send["Args"]["text"]["IsVariadic"], true);
    EXPECT_EQ(json["Commands"]["export"]["Args"]["format"]["Options"],
              nlohmann::ordered_json({"jsonl", "csv"}));
    EXPECT_EQ(json["Commands"]["export"]["ArgNames"], nlohmann::ordered_json({"number"}));
    EXPECT_EQ(json["Commands"]["status"]["Args"]["json"]["Type"], "bool");
  }
}

TEST(ProgramTest, DbPathFallsBackToHome) {
  HomeDir home;
  // An entry given here replaces the environment default of the same name, so an empty
  // XDG_CACHE_HOME makes the default fall back to the home's .ruvo directory.
  const RunResult r =
      RunRuvo(home.path(), {}, {.env = {"XDG_CACHE_HOME=", "FLAGWISE_USAGE_JSON=1"}});
  ASSERT_EQ(r.status, 0);
  const auto json = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(json["Args"]["dbPath"]["DefaultValue"], home.path() + "/.ruvo/ruvo.db");
}

// Inside a namespace whose only interface is down no browse is possible:
// scan keeps trying, one attempt per browse period, until it is stopped.
TEST(ProgramTest, ScanWithoutANetworkKeepsTryingAtAPace) {
  HomeDir home;
  // "scn" is the shortest prefix that names only scan. The three-second limit is expected to end
  // the run.
  const RunResult r =
      RunRuvo(home.path(), {"scn"}, {.env = {}, .limit = std::chrono::milliseconds(3000)});
  EXPECT_TRUE(r.timed_out);
  ASSERT_TRUE(r.out.starts_with("Press ^c to exit\n")) << r.out.substr(0, 200);
  // The banner plus one or two more lines in three seconds means attempts are paced; a loop that
  // retried without waiting would print far more.
  const auto lines = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 3) << r.out.substr(0, 400);
}

// Without a network the advertisement cannot be registered (and without a
// terminal the interface cannot run): the interactive mode ends with status 2
// after the version line, having opened the store.
TEST(ProgramTest, InteractiveModeWithoutNetworkOrTerminalEndsWithStatus2) {
  HomeDir home;
  // Without a subcommand, --version prints the version line and then goes on into interactive
  // mode, unlike "--version logs", which ends after the version line.
  const RunResult r = RunRuvo(home.path(), {"--version"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, kVersionLine);
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(r.err.empty());
  // The store is opened, and its file made, before the failure that ends the run.
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/cache/ruvo/ruvo.db"));
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream truncates any existing file and closes at the end of the statement, so
  // each write replaces the whole file before the program runs.
  std::ofstream(path) << contents;
}

// The user's configuration file changes defaults, which the usage text shows;
// the command line still wins, and a key that names nothing or a file that
// does not parse stops nothing.
TEST(ProgramTest, ConfigurationFileSetsDefaults) {
  HomeDir home;
  const std::string conf = home.path() + "/config/ruvo/config";
  // Both keys use the names of the command-line flags.
  WriteFile(conf, "listen = \"127.0.0.1:7000\"\nlogLevel = \"trace\"\n");
  RunResult r = RunRuvo(home.path(), {"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("interface and port on which to listen  (127.0.0.1:7000)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Set the log level [info debug trace warn error fatal off]  (trace)\n"),
            std::string::npos)
      << r.out;

  // A value given on the command line is shown in brackets after the configured default.
  r = RunRuvo(home.path(), {"--listen", "127.0.0.1:1", "help"});
  EXPECT_NE(r.out.find("(127.0.0.1:7000 [127.0.0.1:1])\n"), std::string::npos) << r.out;

  // An unknown key, a syntax error and a value of the wrong type; each must still leave stderr
  // empty and the exit status 0.
  for (const char* contents : {"nosuchoption = 1\n", "listen = [\n", "listen = 5\n"}) {
    WriteFile(conf, contents);
    // "--version logs" exits 0 right after the version line, so a configuration problem would show
    // up only as stderr output or a nonzero status.
    r = RunRuvo(home.path(), {"--version", "logs"});
    EXPECT_EQ(r.out, kVersionLine) << contents;
    EXPECT_EQ(r.err, "") << contents;
    EXPECT_EQ(r.status, 0) << contents;
  }
}

}  // namespace
}  // namespace ruvo::testing

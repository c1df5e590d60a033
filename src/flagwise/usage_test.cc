/*
 * Checks the help and JSON renderings of command trees: UsageText byte for byte,
 * Program::PrintUsage as captured through the stdout hook, ToJson's key order, escaping and number
 * forms, PadOut, and the redaction of secret values. The fixture's hooks drop parse errors and
 * append everything written to stdout_, so each test reads its output from one string. Most tests
 * use the shared program tree; the others build small trees to reach positionals, short-only
 * flags, long names and several value types.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "flagwise/flagwise.h"
#include "flagwise/program_tree_test_util.h"

namespace ruvo::flagwise {
namespace {

using Args = std::vector<std::string>;
using OrderedJson = nlohmann::ordered_json;

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stdout lambda captures this, so the hooks stay valid only while the fixture lives; tests
    // use hooks_ within their own body.
    hooks_.handle_errors = [](int, const std::vector<Error>&) {};
    hooks_.write_stdout = [this](std::string_view bytes) { stdout_ += bytes; };
  }

  ProcessHooks hooks_;
  std::string stdout_;
};

// Every line of `text` that contains `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t start = 0;
  // A final line without a newline is still checked, and text that ends in "\n" yields no empty
  // last line; e.g. "a\nb" gives the lines "a" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// logs has only its --clear flag, yet the header reads "[args]" because flags count as args, and
// the empty Commands and Arguments sections still print their headings.
TEST_F(UsageTest, LogsSubcommandByteForByte) {
  auto root = testing::BuildProgramTree();
  EXPECT_EQ(UsageText(*root->commands.at("logs")),
            "USAGE: logs [args]\n"
            "  dump all log messages\n"
            "\n"
            "  Commands:\n"
            "\n"
            "  Arguments:\n"
            "\n"
            "  Flags:\n"
            "    --clear                           Clear all logs  (false)\n"
            "    --no-clear                        Clear all logs (false)\n");
}

TEST_F(UsageTest, RootUsageThroughTheHook) {
  auto root = testing::BuildProgramTree();
  Program program(root);
  program.hooks = hooks_;
  const char* argv[] = {"ruvo", "--help", "--listen", "1.2.3.4:5"};
  program.Parse(4, argv);
  program.PrintUsage(*program.root);
  // The label "--avahi / -a" is 12 characters, so PadOut(17) adds 5 spaces, and then the bool flag
  // leaves the 17-wide type column blank; "--no-avahi" is 10 characters, so it gets 7.
  const std::string avahi = "    --avahi / -a" + std::string(5 + 17, ' ') +
                            "Enable Network Service Discovery to find RestSMS  (false)";
  const std::string no_avahi = "    --no-avahi" + std::string(7 + 17, ' ') +
                               "Enable Network Service Discovery to find RestSMS (false)";
  EXPECT_EQ(LinesWith(stdout_, "avahi"), (std::vector<std::string>{avahi, no_avahi}));
  EXPECT_EQ(LinesWith(stdout_, "Print help"),
            (std::vector<std::string>{
                "    --help" + std::string(11 + 17, ' ') + "Print help  (false true)",
                "    --no-help" + std::string(8 + 17, ' ') + "Print help (false)"}));
  EXPECT_EQ(LinesWith(stdout_, "--listen"),
            std::vector<std::string>{
                "    --listen         <string>         interface and port on which to "
                "listen  (0.0.0.0:9192 [1.2.3.4:5])"});
  EXPECT_EQ(
      LinesWith(stdout_, "--logLevel"),
      std::vector<std::string>{"    --logLevel       <string>         Set the log level [info debug "
                               "trace warn error fatal off]  ()"});
  // Subcommands come out in key order rather than in the order they were added.
  const std::string head =
      "USAGE: ruvo [args] [commands]\n"
      "  ruvo is a desktop TUI that uses your phone to send and receive SMSes\n"
      "\n"
      "  Commands:\n"
      "    help                              Get help for a subcommand (logs, scan)\n"
      "    logs                              dump all log messages\n"
      "    scan                              scan for RestSMS\n"
      "\n"
      "  Arguments:\n"
      "\n"
      "  Flags:\n"
      "    --avahi / -a ";
  EXPECT_EQ(stdout_.substr(0, head.size()), head);
}

// A leading "!" makes files mandatory and "..." makes it variadic, so both parsed words land in
// files, and mode shows only its empty default as "()".
TEST_F(UsageTest, PositionalShortOnlyAndLongColumns) {
  auto root = NewCommand("t", "");
  root->Add("!files...", "", "input files");
  root->Add("mode", std::vector<std::string>{"a", "b"}, "the mode");
  root->Add("-q", "quiet");
  root->Add("--wait", Duration(std::chrono::minutes(90)), "how long");
  root->Add("--a-very-long-option-name", int64_t{3}, "long");
  root->Parse(Args{"x", "y"}, hooks_);
  // The 25-character option name overruns its 17-wide column without padding and pushes "<int>" to
  // the right; flags follow map key order, so "-q" sits between the two long names.
  EXPECT_EQ(UsageText(*root),
            "USAGE: t [args]\n"
            "  \n"
            "  Commands:\n"
            "\n"
            "  Arguments:\n"
            "    files            <string>...      input files  (! [x y])\n"
            "    mode             <string>         the mode [a b]  ()\n"
            "\n"
            "  Flags:\n"
            "    --a-very-long-option-name<int>            long  (3)\n"
            "    -q                                quiet  (false)\n"
            "    --wait           <Duration>       how long  (1h30m0s)\n");
  EXPECT_EQ(PadOut(10, "[]int time.x"), "int x     ");
  EXPECT_EQ(PadOut(2, "abc"), "abc");
}

TEST_F(UsageTest, JsonFormOfTheProgramTree) {
  auto root = testing::BuildProgramTree();
  // These args select help with "logs" as its positional, so the JSON's Command member holds the
  // help subtree, while an unselected subcommand such as scan has a null Command.
  root->Parse(Args{"-a", "--listen", "1.2.3.4:5", "help", "logs"}, hooks_);
  const std::string text = ToJson(*root);
  ASSERT_NE(text.back(), '\n');
  const OrderedJson doc = OrderedJson::parse(text);

  auto keys = [](const OrderedJson& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  // ordered_json keeps keys in the order they were written, so these checks fix ToJson's member
  // order and not only its content.
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"Name", "Commands", "Command", "Args", "ArgNames",
                                                 "Description"}));
  EXPECT_EQ(keys(doc["Commands"]), (std::vector<std::string>{"help", "logs", "scan"}));
  EXPECT_EQ(keys(doc["Args"]),
            (std::vector<std::string>{"avahi", "dbPath", "help", "listen", "logLevel", "restSmsUrl",
                                      "token", "version"}));
  EXPECT_EQ(keys(doc["Args"]["avahi"]),
            (std::vector<std::string>{"Name", "ShortName", "IsVariadic", "IsMandatory", "Options",
                                      "DefaultValue", "Value", "Description", "IsFlag", "Type"}));
  EXPECT_TRUE(doc["ArgNames"].is_array());
  EXPECT_TRUE(doc["ArgNames"].empty());
  EXPECT_EQ(doc["Command"]["Name"], "help");
  EXPECT_EQ(doc["Command"]["ArgNames"], OrderedJson::array({"subcommand"}));
  EXPECT_EQ(doc["Command"]["Args"]["subcommand"]["Value"], OrderedJson::array({"logs"}));
  EXPECT_TRUE(doc["Commands"]["scan"]["Command"].is_null());
  EXPECT_TRUE(doc["Commands"]["scan"]["Args"].is_object());

  const OrderedJson& avahi = doc["Args"]["avahi"];
  EXPECT_EQ(avahi["ShortName"], "a");
  EXPECT_EQ(avahi["Value"], true);
  EXPECT_EQ(avahi["DefaultValue"], false);
  EXPECT_TRUE(avahi["Options"].is_null());
  EXPECT_EQ(avahi["Type"], "bool");
  EXPECT_EQ(doc["Args"]["listen"]["Value"], OrderedJson::array({"1.2.3.4:5"}));
  EXPECT_TRUE(doc["Args"]["token"]["Value"].is_null());
  EXPECT_EQ(doc["Args"]["logLevel"]["Options"],
            OrderedJson::array({"info", "debug", "trace", "warn", "error", "fatal", "off"}));
  EXPECT_EQ(doc["Args"]["logLevel"]["DefaultValue"], "");
  // The back-quotes of the restSmsUrl description pass; "<", ">" and "&" do not.
  EXPECT_EQ(
      doc["Args"]["restSmsUrl"]["Description"].get<std::string>().find("`-a`") != std::string::npos,
      true);
}

TEST_F(UsageTest, JsonEscapesAndNumbers) {
  auto root = NewCommand("x y", "a <b> & \"c\"\n\x01\xff\xE2\x80\xA8");
  root->Add("--wait", Duration(std::chrono::milliseconds(1500)), "d");
  root->Add("--ratio", 0.25, "f");
  root->Add("--tiny", 1e-7, "f");
  root->Add("--count...", std::vector<int64_t>{1, -2}, "i");
  const std::string text = ToJson(*root);
  EXPECT_NE(text.find(R"("Name":"xy")"), std::string::npos);
  EXPECT_NE(text.find(R"("Description":"a \u003cb\u003e \u0026 \"c\"\n\u0001\ufffd\u2028"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("DefaultValue":1500000000,)"), std::string::npos);
  EXPECT_NE(text.find(R"("DefaultValue":0.25,)"), std::string::npos);
  EXPECT_NE(text.find(R"("DefaultValue":1e-7,)"), std::string::npos);
  // A vector given as the default of "--count..." becomes the options list, and the default falls
  // back to the element's zero.
  EXPECT_NE(text.find(R"("Options":[1,-2],"DefaultValue":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("Type":"Duration")"), std::string::npos);
  EXPECT_TRUE(OrderedJson::accept(text));
}

// A token given on the command line or by the configuration file must not
// end up in help output or the JSON form that users paste into bug reports.
TEST_F(UsageTest, SecretValuesAreRedactedInUsageAndJson) {
  // Both the default set here and the token parsed below must be replaced by REDACTED in the usage
  // text and in the JSON.
  auto root = testing::BuildProgramTree();
  Arg& token = *root->args.at("token");
  token.is_secret = true;
  token.default_value = std::string("from-config-file");
  root->Parse(Args{"--token", "s3cret&<x>"}, hooks_);
  const std::string usage = UsageText(*root);
  EXPECT_EQ(usage.find("s3cret"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("from-config-file"), std::string::npos) << usage;
  const std::string line = LinesWith(usage, "--token").at(0);
  EXPECT_EQ(line.substr(line.rfind("  (")), "  (REDACTED [REDACTED])");
  const auto json = OrderedJson::parse(ToJson(*root));
  EXPECT_EQ(json["Args"]["token"]["DefaultValue"], "REDACTED");
  EXPECT_EQ(json["Args"]["token"]["Value"], OrderedJson::array({"REDACTED"}));
  EXPECT_EQ(token.Shown(std::string()), Value(std::string()));  // nothing to hide
}

}  // namespace
}  // namespace ruvo::flagwise

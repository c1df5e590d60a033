#include "main/entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/format.h"
#include "config/config.h"

namespace ruvo::entry {
namespace {

TEST(VersionTest, LineDoesNotDoubleTheV) {
  EXPECT_EQ(VersionLine("v0.1.3"), "ruvo v0.1.3\n");
  EXPECT_EQ(VersionLine("0.1.3"), "ruvo v0.1.3\n");
  EXPECT_EQ(VersionLine("dev"), "ruvo vdev\n");
  // The release number, and the commit when built from a checkout.
  const std::string_view version = kVersion;
  EXPECT_TRUE(version == "v0.1.3" || version.starts_with("v0.1.3 (git ")) << version;
}

TEST(VersionTest, DevTakesTheRecordedVersion) {
  EXPECT_EQ(ResolveVersion("dev", "v0.2.0"), "v0.2.0");
  EXPECT_EQ(ResolveVersion("dev", ""), "dev");
  EXPECT_EQ(ResolveVersion("v0.1.3", "v0.2.0"), "v0.1.3");
  EXPECT_EQ(ResolveVersion("devel", "v0.2.0"), "devel");
}

TEST(DeclareCommandsTest, TreeAndRoot) {
  auto root = DeclareCommands("/tmp/db/ruvo.db");
  EXPECT_EQ(root->commands.at("help")->description,
            "Get help for a subcommand (export, logs, outbox, scan, search, send, serve, status)");
  EXPECT_EQ(root->commands.at("help")->arg_names, std::vector<std::string>{"subcommand"});
  EXPECT_EQ(root->String("dbPath"), "/tmp/db/ruvo.db");
  EXPECT_EQ(root->String("logLevel"), "");
  EXPECT_EQ(root->args.at("avahi")->short_name, "a");
  EXPECT_TRUE(root->args.at("logLevel")->options.has_value());
  EXPECT_FALSE(root->commands.at("logs")->Bool("clear"));
  EXPECT_EQ(root->args.size(), 8u);
}

TEST(LogLevelTest, OnlyTheCommandLineCounts) {
  auto root = DeclareCommands("/tmp/ruvo.db");
  EXPECT_EQ(LogLevelName(*root), "error");
  root->args.at("logLevel")->default_value = std::string("trace");  // as a configuration file does
  EXPECT_EQ(LogLevelName(*root), "error");
  ASSERT_TRUE(root->args.at("logLevel")->Set("warn").ok());
  EXPECT_EQ(LogLevelName(*root), "warn");
}

// Start-up discovery may fill in only a send URL the user did not choose.
TEST(SendUrlGivenTest, CommandLineOrConfigurationFile) {
  auto root = DeclareCommands("/tmp/ruvo.db");
  EXPECT_FALSE(SendUrlGiven(*root));
  // A file naming the very default still counts as the user's choice.
  ASSERT_TRUE(
      config::ApplyConfigText(*root, Sprintf("restSmsUrl = \"%s\"\n", kDefaultRestSmsUrl)).ok());
  EXPECT_TRUE(SendUrlGiven(*root));

  root = DeclareCommands("/tmp/ruvo.db");
  ASSERT_TRUE(config::ApplyConfigText(*root, "token = \"t\"\navahi = true\n").ok());
  EXPECT_FALSE(SendUrlGiven(*root));
  ASSERT_TRUE(root->args.at("restSmsUrl")->Set("http://10.0.0.2:8090/send").ok());
  EXPECT_TRUE(SendUrlGiven(*root));
}

// The example configuration, with every key uncommented, loads into the
// program's command tree without an error.
TEST(ConfigExampleTest, EveryKeyIsAccepted) {
  std::ifstream file(std::string(RUVO_SOURCE_DIR) + "/doc/config.example");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const std::string uncommented =
      std::regex_replace(text.str(), std::regex(R"((^|\n)# ([A-Za-z]+ = ))"), "$1$2");
  auto root = DeclareCommands("/tmp/ruvo.db");
  const Status loaded = config::ApplyConfigText(*root, uncommented);
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(root->String("logLevel"), "info");
  EXPECT_EQ(root->String("listen"), "0.0.0.0:9192");
  // The recommended [interface] settings, everything on.
  const auto ui = config::SettingsTable("interface");
  ASSERT_NE(ui, nullptr);
  EXPECT_TRUE(ui->Bool("unread"));
  EXPECT_EQ(ui->String("order"), "recent");
  EXPECT_EQ(ui->Int("clock"), 24);
  const auto top = config::SettingsTable("");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Strings("contacts"),
            (std::vector<std::string>{"~/phone-contacts.vcf", "~/work-contacts.vcf"}));
  EXPECT_EQ(top->String("region"), "US");
  EXPECT_EQ(top->String("notify"), "desktop");
  config::ResetSettingsTablesForTesting();
}

TEST(DeclareSettingsTest, InterfaceDefaultsAreOff) {
  DeclareSettings();
  const auto ui = config::SettingsTable("interface");
  ASSERT_NE(ui, nullptr);
  EXPECT_FALSE(ui->Bool("unread"));
  EXPECT_EQ(ui->String("order"), "stored");
  EXPECT_EQ(ui->Int("clock"), 12);
  // Names and notifications are on by default: no file, the default
  // address book (when it exists), desktop notifications.
  const auto top = config::SettingsTable("");
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->Strings("contacts").empty());
  EXPECT_EQ(top->String("region"), "US");
  EXPECT_EQ(top->String("notify"), "desktop");
  config::ResetSettingsTablesForTesting();
}

}  // namespace
}  // namespace ruvo::entry

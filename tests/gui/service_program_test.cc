// The background service and the screens that attach to it, through the
// real programs: `ruvo serve` in a network namespace of the test's own with
// the RestSMS test peer as the phone, screens in tmux windows in the same
// namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mdns/testing_netns.h"
#include "notify/test_bus.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

namespace ruvo::testing {
namespace {

using std::chrono::seconds;

constexpr char kPeerAddress[] = "127.0.0.1:18090";
constexpr char kListenAddress[] = "127.0.0.1:19192";
constexpr int kWidth = 100;
constexpr int kHeight = 24;

class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_NETNS();
    ns_ = net_.AddNamespace();
    const std::string err = scratch_ / "peer.err";
    peer_ = Child::Start(InNamespace(ns_, {BuildProgram("restsms-peer"), "--listen", kPeerAddress,
                                           "--record", scratch_ / "requests", "--reply", "success"}),
                         ProgramEnv(home_.path()), scratch_ / "peer.out", err);
    ASSERT_GT(peer_.pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Has(ReadFile(err), "send endpoint"); }, seconds(10)))
        << ReadFile(err);
  }

  void TearDown() override {
    // A service that autostart began is nobody's child: end it here.
    const pid_t stray = ServiceStartedElsewhere();
    if (stray > 0) ::kill(stray, SIGKILL);
  }

  std::vector<std::string> Ruvo(std::vector<std::string> args) {
    std::vector<std::string> argv = {BuildProgram("ruvo"),
                                     "--restSmsUrl",
                                     std::string("http://") + kPeerAddress + "/send",
                                     "--listen",
                                     kListenAddress,
                                     "--dbPath",
                                     scratch_ / "db/ruvo.db"};
    argv.insert(argv.end(), args.begin(), args.end());
    return InNamespace(ns_, argv);
  }

  // `ruvo serve`, once its control socket answers.
  void StartService() {
    const std::string err = scratch_ / ("serve" + std::to_string(++services_) + ".err");
    // At level info it says when it serves.
    service_ = Child::Start(Ruvo({"--logLevel", "info", "serve"}), ProgramEnv(home_.path(), env_),
                            scratch_ / "serve.out", err);
    ASSERT_GT(service_.pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Has(ReadFile(err), "Info: ruvo service on"); }, seconds(10)))
        << ReadFile(err);
  }

  // A screen in a fresh terminal, once it shows its first frame.
  TmuxTerminal& StartScreen() {
    const std::string dir = scratch_ / ("terminal" + std::to_string(screens_.size()));
    std::filesystem::create_directories(dir);
    screens_.push_back(std::make_unique<TmuxTerminal>(dir, kWidth, kHeight));
    TmuxTerminal& t = *screens_.back();
    EXPECT_TRUE(t.Start(Ruvo({}), ProgramEnv(home_.path(), env_)));
    EXPECT_TRUE(t.WaitForText(" Contacts ", seconds(10))) << t.Screen() << t.stderr_text();
    return t;
  }

  int Push(const std::string& from, const std::string& text) {
    return RunProgram(
               InNamespace(ns_, {BuildProgram("restsms-peer"), "--listen", "none", "--push-to",
                                 kListenAddress, "--push-from", from, "--push-text", text}),
               ProgramEnv(home_.path()))
        .status;
  }
  RunResult Command(std::vector<std::string> args) {
    return RunProgram(Ruvo(std::move(args)), ProgramEnv(home_.path(), env_));
  }
  std::string Requests() { return ReadFile(scratch_ / "requests"); }
  // The per-user configuration file every run reads.
  void WriteConfig(const std::string& text) {
    const std::filesystem::path dir = std::filesystem::path(home_.path()) / "config/ruvo";
    std::filesystem::create_directories(dir);
    WriteFile(dir / "config", text);
  }
  // A `ruvo serve` on this test's database that the test did not start
  // itself (autostart); -1 when none runs.
  pid_t ServiceStartedElsewhere() {
    const std::string db = scratch_ / "db/ruvo.db";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = ReadFile(entry.path() / "cmdline");
      if (Has(cmdline, db) && Has(cmdline, std::string("serve") + '\0')) {
        return static_cast<pid_t>(std::stol(name));
      }
    }
    return -1;
  }
  static bool Shows(TmuxTerminal& t, const std::string& text) {
    return t.WaitForText(text, seconds(10));
  }
  static void Quit(TmuxTerminal& t) {
    t.Keys({"C-c"});
    const std::optional<int> status = t.WaitForExit(seconds(15));
    ASSERT_TRUE(status.has_value()) << t.Screen();
    EXPECT_EQ(*status, 0) << t.stderr_text();
  }

  TestNetwork net_;
  std::string ns_;
  ScratchDir scratch_{"ruvo-service"};
  HomeDir home_;
  Child peer_;
  Child service_;
  int services_ = 0;
  std::vector<std::unique_ptr<TmuxTerminal>> screens_;
  std::vector<std::string> env_ = {"COLORTERM=truecolor"};
};

TEST_F(ServiceProgramTest, PushesWhileNoScreenIsOpenAreThereWhenOneStarts) {
  StartService();
  for (const char* text : {"first", "second", "third"}) ASSERT_EQ(Push("5550001", text), 0);
  TmuxTerminal& screen = StartScreen();
  EXPECT_TRUE(Shows(screen, ":  third")) << screen.Screen();
  EXPECT_TRUE(Has(screen.Screen(), ":  first"));
  EXPECT_TRUE(Shows(screen, "Attached to the ruvo service")) << screen.Screen();
  ASSERT_NO_FATAL_FAILURE(Quit(screen));
  // The service goes on: a push after the screen quit is answered and kept.
  ASSERT_EQ(Push("5550001", "fourth"), 0);
  EXPECT_TRUE(Has(Command({"export"}).out, "\"fourth\""));
  EXPECT_EQ(service_.Stop(), 0);
}

TEST_F(ServiceProgramTest, TwoScreensShowThePushesAndEachOthersSends) {
  StartService();
  ASSERT_EQ(Push("5550001", "hello"), 0);
  TmuxTerminal& one = StartScreen();
  TmuxTerminal& two = StartScreen();
  ASSERT_EQ(Push("5550001", "live push"), 0);
  EXPECT_TRUE(Shows(one, ":  live push")) << one.Screen();
  EXPECT_TRUE(Shows(two, ":  live push")) << two.Screen();

  two.Keys({"Tab"});
  two.Type("from screen two");
  two.Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "from+screen+two"); }, seconds(10)));
  EXPECT_TRUE(Shows(one, ":  from screen two")) << one.Screen();
  // Once the phone took it, both show it as an ordinary sent line.
  EXPECT_TRUE(WaitUntil([&] { return !Has(one.Screen(), "from screen two  ["); }, seconds(10)))
      << one.Screen();
  ASSERT_NO_FATAL_FAILURE(Quit(one));
  ASSERT_EQ(Push("5550001", "after one quit"), 0);
  EXPECT_TRUE(Shows(two, ":  after one quit")) << two.Screen();
  ASSERT_NO_FATAL_FAILURE(Quit(two));
  EXPECT_EQ(service_.Stop(), 0);
  // Sent once, stored once.
  const std::string exported = Command({"export"}).out;
  EXPECT_EQ(exported.find("from screen two"), exported.rfind("from screen two")) << exported;
}

// "/" on an attached screen searches through the service: results while
// typing, a contact's name finds the conversation, a matching push joins
// the results, Enter opens the found message, and n steps through the
// conversation found by its name.
TEST_F(ServiceProgramTest, SearchOnAnAttachedScreen) {
  const std::string book = scratch_ / "book.vcf";
  WriteFile(book, "BEGIN:VCARD\nVERSION:3.0\nFN:Zoë Müller\nTEL:5550002\nEND:VCARD\n");
  WriteConfig("contacts = [\"" + book + "\"]\n");
  StartService();
  ASSERT_EQ(Push("5550001", "lunch at the Café"), 0);
  ASSERT_EQ(Push("5550002", "see you there"), 0);
  ASSERT_EQ(Push("5550001", "nothing here"), 0);
  ASSERT_EQ(Push("5550002", "bring an umbrella"), 0);
  TmuxTerminal& screen = StartScreen();
  ASSERT_TRUE(Shows(screen, "Attached to the ruvo service")) << screen.Screen();

  screen.Keys({"/"});
  ASSERT_TRUE(Shows(screen, "Search:")) << screen.Screen();
  screen.Type("cafe");
  ASSERT_TRUE(Shows(screen, "lunch at the Café")) << screen.Screen();
  EXPECT_FALSE(Has(screen.Screen(), "see you there")) << screen.Screen();
  ASSERT_EQ(Push("5550003", "a new cafe opened"), 0);
  ASSERT_TRUE(Shows(screen, "a new cafe opened")) << screen.Screen();

  screen.Keys({"C-u"});
  screen.Type("zoe");
  ASSERT_TRUE(Shows(screen, "see you there")) << screen.Screen();
  EXPECT_TRUE(Has(screen.Screen(), "Zoë Müller")) << screen.Screen();
  EXPECT_FALSE(Has(screen.Screen(), "lunch at the")) << screen.Screen();
  screen.Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(screen.Screen(), "Search:"); }, seconds(10)))
      << screen.Screen();
  EXPECT_TRUE(Has(RowOf(screen.Screen(), 1), "Tel: 5550002")) << screen.Screen();
  EXPECT_TRUE(Has(screen.Screen(), ":  see you there")) << screen.Screen();
  // The table's selected row: black on white.
  const auto selected = [&](const std::string& text) {
    return Has(LineWith(screen.Screen(true), text), "\x1b[30m\x1b[107m");
  };
  EXPECT_TRUE(WaitUntil([&] { return selected("bring an umbrella"); }, seconds(10)))
      << screen.Screen(true);
  screen.Keys({"n"});
  EXPECT_TRUE(WaitUntil([&] { return selected("see you there"); }, seconds(10)))
      << screen.Screen(true);
  ASSERT_NO_FATAL_FAILURE(Quit(screen));
  EXPECT_EQ(service_.Stop(), 0);
}

TEST_F(ServiceProgramTest, AScreenOutlivesItsServiceAndAttachesAgain) {
  StartService();
  ASSERT_EQ(Push("5550001", "before"), 0);
  TmuxTerminal& screen = StartScreen();
  ASSERT_TRUE(Shows(screen, ":  before")) << screen.Screen();
  ASSERT_EQ(::kill(service_.pid(), SIGKILL), 0);
  (void)service_.Wait(seconds(5));
  EXPECT_TRUE(Shows(screen, "The ruvo service has ended")) << screen.Screen();
  EXPECT_TRUE(Has(screen.Screen(), ":  before"));
  // A new message is refused and stays in the field.
  screen.Keys({"Tab"});
  screen.Type("while away");
  screen.Keys({"Enter"});
  EXPECT_TRUE(Shows(screen, "not attached to the ruvo service")) << screen.Screen();
  EXPECT_TRUE(Has(RowOf(screen.Screen(), kHeight - 1), "Text: while away")) << screen.Screen();

  StartService();
  EXPECT_TRUE(Shows(screen, "Attached to the ruvo service")) << screen.Screen();
  ASSERT_EQ(Push("5550001", "after the restart"), 0);
  EXPECT_TRUE(Shows(screen, ":  after the restart")) << screen.Screen();
  ASSERT_NO_FATAL_FAILURE(Quit(screen));
  EXPECT_EQ(service_.Stop(), 0);
}

TEST_F(ServiceProgramTest, SubcommandsGoThroughTheService) {
  StartService();
  ASSERT_EQ(Push("5550001", "pushed"), 0);
  const RunResult logs = Command({"logs"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_TRUE(Has(logs.out, "Info: ruvo service on")) << logs.out;
  EXPECT_FALSE(Has(logs.err, "timeout"));
  const RunResult status = Command({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(Has(status.out, "1 conversation,")) << status.out;
  const RunResult sent = Command({"send", "5550002", "by", "script"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  const RunResult queued = Command({"send", "--queue", "5550003", "queued"});
  EXPECT_EQ(queued.status, 0) << queued.err;
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "queued"); }, seconds(10))) << Requests();
  EXPECT_TRUE(WaitUntil([&] { return Has(Command({"export"}).out, "\"queued\""); }, seconds(10)));
  const std::string exported = Command({"export"}).out;
  EXPECT_TRUE(Has(exported, "\"by script\"")) << exported;
  EXPECT_EQ(Command({"outbox"}).status, 0);
  EXPECT_EQ(Command({"logs", "--clear"}).status, 0);

  // SIGTERM: status 0, and everything stored stays readable.
  EXPECT_EQ(service_.Stop(), 0);
  EXPECT_TRUE(Has(ReadFile(scratch_ / "serve1.err"), "Info: ruvo service on"));
  EXPECT_TRUE(Has(Command({"export"}).out, "\"pushed\""));
}

// Each screen decides when a conversation is read, as a screen of its own
// does (passing over it in the list is not reading it, 2 s on show is); the
// service then clears its count on every screen. A conversation deleted on
// one screen leaves every screen, and the store.
TEST_F(ServiceProgramTest, ReadingAndDeletingOnOneScreenReachEveryScreen) {
  WriteConfig("[interface]\nunread = true\n");
  StartService();
  ASSERT_EQ(Push("5550001", "first"), 0);
  ASSERT_EQ(Push("5550002", "one"), 0);
  ASSERT_EQ(Push("5550002", "two"), 0);
  TmuxTerminal& one = StartScreen();
  TmuxTerminal& two = StartScreen();
  EXPECT_TRUE(Shows(two, "5550002 (2)")) << two.Screen();
  // The first entry, on show at start on both, is read after 2 s.
  EXPECT_TRUE(WaitUntil([&] { return !Has(two.Screen(), "5550001 ("); }, seconds(10)))
      << two.Screen();
  // Passed over on one: still unread everywhere.
  one.Keys({"Down"});
  ASSERT_TRUE(Shows(one, ":  two")) << one.Screen();
  one.Keys({"Up"});
  ASSERT_TRUE(Shows(one, ":  first")) << one.Screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(Has(two.Screen(), "5550002 (2)")) << two.Screen();
  EXPECT_TRUE(Has(one.Screen(), "5550002 (2)")) << one.Screen();
  // Staying on it on one: cleared on both.
  one.Keys({"Down"});
  EXPECT_TRUE(WaitUntil([&] { return !Has(two.Screen(), "5550002 (2)"); }, seconds(10)))
      << two.Screen();

  // Deleted on two: gone from one too, and from the store.
  two.Keys({"Down"});
  ASSERT_TRUE(Shows(two, ":  two")) << two.Screen();
  two.Type("d");
  ASSERT_TRUE(Shows(two, "Delete the conversation with 5550002")) << two.Screen();
  two.Type("y");
  EXPECT_TRUE(Shows(two, "Deleted the conversation with 5550002")) << two.Screen();
  EXPECT_TRUE(WaitUntil([&] { return !Has(one.Screen(), "5550002"); }, seconds(10))) << one.Screen();
  EXPECT_TRUE(Has(one.Screen(), "5550001")) << one.Screen();
  ASSERT_NO_FATAL_FAILURE(Quit(one));
  ASSERT_NO_FATAL_FAILURE(Quit(two));
  EXPECT_EQ(service_.Stop(), 0);
  const std::string exported = Command({"export"}).out;
  EXPECT_TRUE(Has(exported, "\"first\"")) << exported;
  EXPECT_FALSE(Has(exported, "\"two\"")) << exported;
}

TEST_F(ServiceProgramTest, AutostartStartsTheServiceAndItStaysAfterTheScreen) {
  WriteConfig("autostart = true\n");
  TmuxTerminal& screen = StartScreen();
  EXPECT_TRUE(Shows(screen, "Attached to the ruvo service")) << screen.Screen();
  ASSERT_NO_FATAL_FAILURE(Quit(screen));
  const pid_t started = ServiceStartedElsewhere();
  ASSERT_GT(started, 0);
  ASSERT_EQ(Push("5550001", "while no screen is open"), 0);
  ASSERT_EQ(::kill(started, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return ServiceStartedElsewhere() < 0; }, seconds(10)));
  EXPECT_TRUE(Has(Command({"export"}).out, "while no screen is open"));
}

TEST_F(ServiceProgramTest, OneNotificationPerPushHoweverManyScreens) {
  notify::testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + server.address());
  StartService();
  ASSERT_EQ(Push("5550001", "first"), 0);
  ASSERT_TRUE(server.WaitForNotifications(1));
  TmuxTerminal& one = StartScreen();
  TmuxTerminal& two = StartScreen();
  ASSERT_EQ(Push("5550002", "second"), 0);
  EXPECT_TRUE(Shows(one, ":  second") || Has(one.Screen(), "5550002")) << one.Screen();
  EXPECT_TRUE(Shows(two, "5550002")) << two.Screen();
  ASSERT_TRUE(server.WaitForNotifications(2));
  std::this_thread::sleep_for(seconds(1));
  const auto calls = server.Notifications();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "5550001");
  EXPECT_EQ(calls[1]["summary"], "5550002");
  ASSERT_NO_FATAL_FAILURE(Quit(one));
  ASSERT_NO_FATAL_FAILURE(Quit(two));
  EXPECT_EQ(service_.Stop(), 0);
}

}  // namespace
}  // namespace ruvo::testing

// The program as a user meets it. A stand-in phone (restsms-peer) advertises
// itself by multicast DNS in one network namespace; ruvo runs in another,
// joined to the first by a veth pair, and is driven by keys in a tmux
// terminal. Nothing here leaves the two namespaces the test makes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mdns/testing_netns.h"
#include "server/message_store.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

namespace ruvo::testing {
namespace {

using std::chrono::seconds;

constexpr char kPhoneAddress[] = "10.231.60.1";
constexpr char kDeskAddress[] = "10.231.60.2";
constexpr char kNumberA[] = "5551230001";
constexpr char kNumberB[] = "5559870002";
// SGR foreground colour of a sent line: 24-bit violet EE82EE.
constexpr char kVioletForeground[] = "38;2;238;130;238";
constexpr char kViolet[] = "238;130;238";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The screen row that contains `text`, or "" when none does.
std::string RowWith(const std::string& screen, const std::string& text) {
  size_t at = screen.find(text);
  if (at == std::string::npos) return "";
  size_t begin = screen.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = screen.find('\n', at);
  return screen.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// True when `first` appears on the screen above (or left of) `second`.
bool InOrder(const std::string& screen, const std::string& first, const std::string& second) {
  const size_t a = screen.find(first);
  const size_t b = screen.find(second);
  return a != std::string::npos && b != std::string::npos && a < b;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_NETNS();
    phone_ = net_.AddNamespace();
    desk_ = net_.AddNamespace();
    net_.Link(phone_, std::string(kPhoneAddress) + "/24", desk_, std::string(kDeskAddress) + "/24");
    db_ = home_ / "ruvo.db";
    sent_ = scratch_ / "sent.jsonl";
    peer_ = Child::Start(InNamespace(phone_, {BuildProgram("restsms-peer"), "--listen",
                                              "0.0.0.0:8090", "--advertise", "--record", sent_}),
                         ProgramEnv(home_.path()), scratch_ / "peer.out", scratch_ / "peer.err");
    ASSERT_GT(peer_.pid(), 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(scratch_ / "peer.err").find("send endpoint") != std::string::npos; },
        seconds(10)))
        << ReadFile(scratch_ / "peer.err");
  }

  // ruvo with the given arguments, run to its end in the desk namespace.
  RunResult Ruvo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BuildProgram("ruvo")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(InNamespace(desk_, argv), ProgramEnv(home_.path()), seconds(30));
  }

  // The phone pushes one received SMS to ruvo's listener; `copies` times
  // over, with one stamp, as a phone does that missed the answers.
  void Push(const std::string& from, const std::string& text, int copies = 1) {
    SCOPED_TRACE("push from " + from + ": " + text);
    std::vector<std::string> argv = {BuildProgram("restsms-peer"),
                                     "--listen",
                                     "none",
                                     "--push-to",
                                     std::string(kDeskAddress) + ":9192",
                                     "--push-from",
                                     from,
                                     "--push-text",
                                     text};
    if (copies > 1) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      argv.insert(argv.end(), {"--push-stamp", std::to_string(now.count()), "--push-count",
                               std::to_string(copies), "--push-every", "0"});
    }
    RunResult r = RunProgram(InNamespace(phone_, argv), ProgramEnv(home_.path()), seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    for (int n = 1; n <= copies; ++n) {
      EXPECT_NE(r.err.find("push " + std::to_string(n) + ": 200 \"OK\""), std::string::npos)
          << r.err;
    }
  }

  // Starts the interactive mode in a fresh terminal.
  std::unique_ptr<TmuxTerminal> StartInteractive(const std::vector<std::string>& args,
                                                 const std::string& name) {
    std::filesystem::create_directories(scratch_ / name);
    auto terminal = std::make_unique<TmuxTerminal>(scratch_ / name, 120, 30);
    std::vector<std::string> argv = {BuildProgram("ruvo")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(terminal->Start(InNamespace(desk_, argv),
                                ProgramEnv(home_.path(), {"COLORTERM=truecolor"})));
    return terminal;
  }

  // Ctrl-C ends the interface with status 0 and leaves the terminal as it was.
  void QuitWithCtrlC(TmuxTerminal& terminal) {
    terminal.Keys({"C-c"});
    const std::optional<int> status = terminal.WaitForExit(seconds(15));
    ASSERT_TRUE(status.has_value()) << terminal.Screen();
    EXPECT_EQ(*status, 0) << terminal.stderr_text();
    EXPECT_EQ(terminal.SttyAfter(), terminal.SttyBefore());
    EXPECT_FALSE(terminal.SttyBefore().empty());
    EXPECT_EQ(terminal.PaneFormat("#{alternate_on}"), "0");
    EXPECT_EQ(terminal.PaneFormat("#{cursor_flag}"), "1");
  }

  TestNetwork net_;
  std::string phone_;
  std::string desk_;
  ScratchDir scratch_;
  HomeDir home_{"ruvo-e2e-home"};
  std::string db_;
  std::string sent_;
  Child peer_;
};

TEST_F(EndToEnd, ScanFindsTheAdvertisedPhoneAndEnds) {
  RunResult r = Ruvo({"--logLevel", "info", "scan"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Press ^c to exit\n");
  EXPECT_NE(r.err.find(std::string("Info: Successfully located RestSMS at http://") + kPhoneAddress +
                       ":8090"),
            std::string::npos)
      << r.err;
}

TEST_F(EndToEnd, ConversationsSurviveARestartAndLogsClearKeepsThem) {
  // First run: empty database, the phone found by discovery.
  {
    SCOPED_TRACE("first run");
    auto terminal = StartInteractive({"-a", "--logLevel", "info", "--dbPath", db_}, "run1");
    ASSERT_TRUE(terminal->WaitForText("Contacts", seconds(20))) << terminal->stderr_text();
    // Start-up discovery ends with its last log line, which then stays on
    // the status line; by then the phone's URL is set.
    ASSERT_TRUE(terminal->WaitForText("Info: Listening on 0.0.0.0:9192", seconds(40)))
        << terminal->Screen();
    EXPECT_EQ(terminal->Screen().find(kNumberA), std::string::npos) << "database not empty";

    // The first message comes twice: a phone's retry is stored and shown once.
    Push(kNumberA, "first from A", 2);
    Push(kNumberB, "hello from B");
    Push(kNumberA, "second from A");
    // The first push made A the first contact, on show.
    ASSERT_TRUE(terminal->WaitForText("second from A", seconds(10))) << terminal->Screen();
    std::string screen = terminal->Screen();
    EXPECT_TRUE(InOrder(screen, "first from A", "second from A")) << screen;
    EXPECT_EQ(Count(screen, "first from A"), 1u) << screen;
    EXPECT_TRUE(InOrder(screen, kNumberA, kNumberB)) << screen;
    EXPECT_EQ(screen.find("hello from B"), std::string::npos) << screen;
    EXPECT_NE(RowWith(screen, "Tel:").find(kNumberA), std::string::npos) << screen;

    // Answer B: down the contact list to B, Tab to the text field, type, Enter.
    terminal->Keys({"Down"});
    ASSERT_TRUE(terminal->WaitForText("hello from B", seconds(5))) << terminal->Screen();
    terminal->Keys({"Tab"});
    terminal->Type("reply to B");
    terminal->Keys({"Enter"});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(sent_).find("reply to B") != std::string::npos; },
                          seconds(15)))
        << terminal->Screen();
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string s = terminal->Screen();
          return s.find("reply to B") != std::string::npos &&
                 RowWith(s, "Text:").find("reply") == std::string::npos;
        },
        seconds(10)))
        << terminal->Screen();
    screen = terminal->Screen();
    EXPECT_TRUE(InOrder(screen, "hello from B", "reply to B")) << screen;
    const std::string sent = ReadFile(sent_);
    EXPECT_NE(sent.find("\"phoneno\":\"+1" + std::string(kNumberB) + "\""), std::string::npos)
        << sent;
    EXPECT_EQ(Count(sent, "\"path\":\"/send\""), 1u) << sent;

    QuitWithCtrlC(*terminal);
  }

  // The log holds the info lines of that run, one line each.
  {
    SCOPED_TRACE("logs");
    RunResult r = Ruvo({"--dbPath", db_, "logs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, std::string("Info: received message from ") + kNumberA + "\n"), 2u)
        << r.out;
    EXPECT_EQ(Count(r.out, std::string("Info: received message from ") + kNumberB + "\n"), 1u)
        << r.out;
    EXPECT_EQ(Count(r.out, std::string("Info: repeated push from ") + kNumberA + " ignored\n"), 1u)
        << r.out;
    EXPECT_NE(r.out.find(std::string("Info: Successfully located RestSMS at http://") +
                         kPhoneAddress + ":8090"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Info: Listening on 0.0.0.0:9192"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Trace: "), std::string::npos) << r.out;
  }

  // Second run: both conversations with all their lines, in order. B's was
  // on show when the first run ended, so it is shown first again.
  {
    SCOPED_TRACE("second run");
    auto terminal = StartInteractive({"--logLevel", "info", "--dbPath", db_}, "run2");
    ASSERT_TRUE(terminal->WaitForText("reply to B", seconds(20)))
        << terminal->Screen() << terminal->stderr_text();
    terminal->Keys({"Up"});
    ASSERT_TRUE(terminal->WaitForText("second from A", seconds(10))) << terminal->Screen();
    std::string screen = terminal->Screen();
    EXPECT_TRUE(InOrder(screen, "first from A", "second from A")) << screen;
    EXPECT_TRUE(InOrder(screen, kNumberA, kNumberB)) << screen;
    EXPECT_EQ(Count(screen, "from A"), 2u) << screen;

    // B's conversation in the table, then the selection moved up off the
    // sent line, so that the line shows its own colour.
    terminal->Keys({"Down"});
    ASSERT_TRUE(terminal->WaitForText("reply to B", seconds(5))) << terminal->Screen();
    terminal->Keys({"Right"});
    terminal->Keys({"Up"});
    ASSERT_TRUE(WaitUntil(
        [&] {
          return RowWith(terminal->Screen(true), "reply to B").find(kVioletForeground) !=
                 std::string::npos;
        },
        seconds(5)))
        << terminal->Screen(true);
    screen = terminal->Screen(true);
    EXPECT_TRUE(InOrder(screen, "hello from B", "reply to B")) << screen;
    EXPECT_EQ(RowWith(screen, "hello from B").find(kViolet), std::string::npos)
        << RowWith(screen, "hello from B");
    EXPECT_EQ(screen.find("from A"), std::string::npos) << screen;

    QuitWithCtrlC(*terminal);
  }

  // Clearing the log keeps the messages.
  {
    SCOPED_TRACE("logs --clear");
    RunResult r = Ruvo({"--dbPath", db_, "logs", "--clear"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Logs cleared.\n");
    r = Ruvo({"--dbPath", db_, "logs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }

  {
    SCOPED_TRACE("database afterwards");
    auto store = server::OpenMessageStore(db_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    std::vector<std::string> names = (*store)->GetConversations();
    std::erase(names, std::string(server::kLogBucket));
    EXPECT_EQ(names, (std::vector<std::string>{kNumberA, kNumberB}));
    const std::vector<server::MessageRecord> a = (*store)->GetConversation(kNumberA);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].text, "first from A");
    EXPECT_EQ(a[1].text, "second from A");
    EXPECT_FALSE(a[0].sent || a[1].sent);
    const std::vector<server::MessageRecord> b = (*store)->GetConversation(kNumberB);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].text, "hello from B");
    EXPECT_FALSE(b[0].sent);
    EXPECT_EQ(b[1].text, "reply to B");
    EXPECT_TRUE(b[1].sent);
    EXPECT_EQ(b[1].from, kNumberB);
    EXPECT_TRUE((*store)->LogMessages().empty());
    ASSERT_TRUE((*store)->Close().ok());

    RunResult check = RunProgram({BuildProgram("ruvo-dbcheck"), db_}, ProgramEnv(home_.path()));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("check: ok\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(std::string("bucket ") + kNumberA + " 2\n"), std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(std::string("bucket ") + kNumberB + " 2\n"), std::string::npos)
        << check.out;
  }
}

// The advertised peer plays a forged "RestSMS" here; the user's real phone
// is a second peer on the desk's loopback that nobody advertises. A send URL
// the user chose, on the command line or in the configuration file, is kept;
// only -a lets discovery replace it.
TEST_F(EndToEnd, AdvertisedRestSmsReplacesAChosenSendUrlOnlyWithA) {
  const std::string real = scratch_ / "real.jsonl";
  Child phone = Child::Start(InNamespace(desk_, {BuildProgram("restsms-peer"), "--listen",
                                                 "127.0.0.1:18090", "--record", real}),
                             ProgramEnv(home_.path()), scratch_ / "real.out", scratch_ / "real.err");
  ASSERT_GT(phone.pid(), 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(scratch_ / "real.err").find("send endpoint") != std::string::npos; },
      seconds(10)));
  const std::string url = "http://127.0.0.1:18090/send";
  const std::string config = home_ / "config/ruvo/config";
  std::filesystem::create_directories(home_ / "config/ruvo");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool url_in_file;
    bool to_real;
  };
  const Case cases[] = {
      {"command-line", {"--restSmsUrl", url}, false, true},
      {"config-file", {}, true, true},
      {"config-file-and-a", {"-a"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a session bus the notifier's warning would take the status
    // line that this test reads.
    std::string settings = "notify = \"off\"\n";
    if (c.url_in_file) settings += "restSmsUrl = \"" + url + "\"\n";
    WriteFile(config, settings);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--logLevel", "info", "--dbPath", home_ / (c.name + ".db")});
    auto terminal = StartInteractive(args, c.name);
    // Start-up discovery, when it runs, has set the URL by the time it logs
    // its last line; with -a the rediscovery's own line may come last.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string screen = terminal->Screen();
          return screen.find("Info: Listening on 0.0.0.0:9192") != std::string::npos ||
                 (!c.to_real && screen.find(std::string("Info: RestSMS URL: http://") +
                                            kPhoneAddress) != std::string::npos);
        },
        seconds(40)))
        << terminal->Screen();

    const std::string text = "to the phone via " + c.name;
    terminal->Keys({"Tab"});
    terminal->Type(kNumberA);
    terminal->Keys({"Enter"});
    ASSERT_TRUE(WaitUntil(
        [&] { return RowWith(terminal->Screen(), "Tel:").find(kNumberA) != std::string::npos; },
        seconds(5)))
        << terminal->Screen();
    // Enter in "Tel: " has moved on to "Text: ".
    terminal->Type(text);
    terminal->Keys({"Enter"});
    const std::string chosen = c.to_real ? real : sent_;
    const std::string other = c.to_real ? sent_ : real;
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(chosen).find(text) != std::string::npos; }, seconds(15)))
        << terminal->Screen();
    EXPECT_EQ(ReadFile(other).find(text), std::string::npos);
    QuitWithCtrlC(*terminal);
  }
  std::filesystem::remove(config);
}

}  // namespace
}  // namespace ruvo::testing

// The built program in a real terminal: ruvo runs in a tmux window inside a
// network namespace that the test creates, with the RestSMS test peer on that
// namespace's loopback playing the phone. Keys go in with send-keys; the
// screen comes back with capture-pane (-e for colours).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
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
constexpr int kHeight = 40;

// One namespace with the phone on its loopback and ruvo in a terminal. The
// namespace also holds a veth pair with private test addresses, so that the
// advertisement has an interface to speak on.
class GuiProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_NETNS();
    ns_ = net_.AddNamespace();
    net_.Link(ns_, "10.231.61.1/24", ns_, "10.231.61.2/24");
    StartPeer({"--reply", "success"});
    ASSERT_TRUE(StartRuvo());
  }

  // The phone: answers sends as `reply` says and records each request.
  void StartPeer(const std::vector<std::string>& reply) {
    peer_.Stop();
    const std::string err = scratch_ / ("peer" + std::to_string(++peers_) + ".err");
    std::vector<std::string> argv = {BuildProgram("restsms-peer"), "--listen", kPeerAddress,
                                     "--record", scratch_ / "requests"};
    argv.insert(argv.end(), reply.begin(), reply.end());
    peer_ =
        Child::Start(InNamespace(ns_, argv), ProgramEnv(home_.path()), scratch_ / "peer.out", err);
    ASSERT_GT(peer_.pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Has(ReadFile(err), "send endpoint"); }, seconds(10)))
        << ReadFile(err);
  }

  // A push from the phone to ruvo's listener; the peer's exit status.
  int Push(const std::string& from, const std::string& text) {
    return RunProgram(
               InNamespace(ns_, {BuildProgram("restsms-peer"), "--listen", "none", "--push-to",
                                 kListenAddress, "--push-from", from, "--push-text", text}),
               ProgramEnv(home_.path()))
        .status;
  }
  std::string Requests() { return ReadFile(scratch_ / "requests"); }

  // The per-user configuration file the next start reads.
  void WriteConfig(const std::string& text) {
    const std::filesystem::path dir = std::filesystem::path(home_.path()) / "config/ruvo";
    std::filesystem::create_directories(dir);
    WriteFile(dir / "config", text);
  }

  // Starts ruvo in a fresh terminal and waits for its first frame.
  bool StartRuvo(int width = kWidth, int height = kHeight) {
    const std::string dir = scratch_ / ("terminal" + std::to_string(++terminals_));
    std::filesystem::create_directories(dir);
    terminal_ = std::make_unique<TmuxTerminal>(dir, width, height);
    const bool started = terminal_->Start(
        InNamespace(ns_, {BuildProgram("ruvo"), "--restSmsUrl",
                          std::string("http://") + kPeerAddress + "/send", "--listen",
                          kListenAddress, "--dbPath", scratch_ / "db/ruvo.db"}),
        ProgramEnv(home_.path(), env_));
    return started && terminal_->WaitForText(" Contacts ", seconds(10));
  }

  std::string Screen(bool escapes = false) { return terminal_->Screen(escapes); }
  std::string Row(int y) { return RowOf(Screen(), y); }
  bool WaitForText(const std::string& text) { return terminal_->WaitForText(text, seconds(10)); }
  bool WaitForRow(int y, const std::function<bool(const std::string&)>& ok) {
    return WaitUntil([&] { return ok(Row(y)); }, seconds(10));
  }
  void Keys(const std::vector<std::string>& keys) { terminal_->Keys(keys); }
  void Type(const std::string& text) { terminal_->Type(text); }
  std::string Format(const std::string& format) { return terminal_->PaneFormat(format); }

  // Ctrl-C: exit status 0.
  void Quit() {
    Keys({"C-c"});
    const std::optional<int> status = terminal_->WaitForExit(seconds(15));
    ASSERT_TRUE(status.has_value()) << Screen();
    EXPECT_EQ(*status, 0) << terminal_->stderr_text();
  }
  // Ends ruvo by SIGTERM, or by Ctrl-C as Quit does: status 0 either way,
  // and no process of it left.
  void EndBy(bool sigterm);

  TestNetwork net_;
  std::string ns_;
  ScratchDir scratch_{"ruvo-gui"};
  HomeDir home_;
  Child peer_;
  int peers_ = 0;
  std::unique_ptr<TmuxTerminal> terminal_;
  int terminals_ = 0;
  // ruvo's environment beyond ProgramEnv's.
  std::vector<std::string> env_ = {"COLORTERM=truecolor"};
};

TEST_F(GuiProgramTest, SendReceiveQuitAndRestart) {
  // An empty database: nothing listed, nothing shown.
  EXPECT_TRUE(Has(Row(1), "Tel:")) << Screen();
  const std::string title = Format("#{pane_title}");

  // Tab on the empty list goes to the number; letters are refused.
  Keys({"Tab"});
  Type("55a5b 1+2");
  ASSERT_TRUE(WaitForRow(1, [](const std::string& r) { return Has(r, "Tel: 55512"); })) << Screen();
  Keys({"Enter"});  // a new conversation, the list's first entry
  ASSERT_TRUE(WaitForRow(2, [](const std::string& r) { return Has(r, "55512"); })) << Screen();

  // Enter moved on to the text: send.
  Type("hello there");
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText(":  hello there")) << Screen();
  // The line is there at once; once the phone took it, it is an ordinary one.
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "hello there"); }, seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "hello there  ["); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(Requests(), "55512"));
  // The field is emptied (tmux drops the trailing blanks of a row).
  EXPECT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return r.size() >= 5 && r.compare(r.size() - 5, 5, "Text:") == 0;
  })) << Row(kHeight - 1);
  // The new line is the selected last row: inverted, violet behind it.
  EXPECT_TRUE(Has(LineWith(Screen(true), "hello there"), "48;2;238;130;238"));

  // A phone that refuses: the line says failed with its reason, and so does
  // the status line; nothing is stored (the restart below shows it again,
  // from the outbox).
  StartPeer({"--reply", "failure", "--message", "no credit"});
  Type("second try");
  Keys({"Enter"});
  ASSERT_TRUE(WaitForRow(0, [](const std::string& r) {
    return Has(r, "Not sent to 55512: the phone refused it: no credit");
  })) << Screen();
  EXPECT_TRUE(Has(Screen(), "second try  [failed: no credit]")) << Screen();

  // Pushes: from the number on show, from a new number, from another known one.
  ASSERT_EQ(Push("55512", "pushed to the open one"), 0);
  ASSERT_TRUE(WaitForText(":  pushed to the open one")) << Screen();
  // No longer selected, the own line is violet text, as a 24-bit colour.
  EXPECT_TRUE(Has(LineWith(Screen(true), "hello there"), "38;2;238;130;238"))
      << LineWith(Screen(true), "hello there");
  EXPECT_TRUE(WaitForRow(0, [](const std::string& r) {
    return Has(r, "Received message from 55512") || Has(r, "received message from 55512");
  })) << Screen();
  ASSERT_EQ(Push("+15557777", "from a stranger"), 0);
  ASSERT_TRUE(WaitForRow(3, [](const std::string& r) { return Has(r, "+15557777"); })) << Screen();
  ASSERT_EQ(Push("+15557777", "again"), 0);
  EXPECT_FALSE(Has(Screen(), "from a stranger"));  // not the conversation on show

  // The popup: Tab to the number, Tab to the list, Right to the table, Enter.
  Keys({"Tab", "Tab", "Right", "Enter"});
  ASSERT_TRUE(WaitForText(" Message from ")) << Screen();
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), " Message from "); }, seconds(10))) << Screen();

  // Ctrl-C: exit status 0 and the terminal given back.
  ASSERT_NO_FATAL_FAILURE(Quit());
  EXPECT_EQ(Format("#{alternate_on}#{mouse_any_flag}#{cursor_flag}"), "001");
  EXPECT_EQ(Format("#{pane_title}"), title);
  EXPECT_EQ(terminal_->SttyAfter(), terminal_->SttyBefore());

  // A restart shows the stored conversations.
  ASSERT_TRUE(StartRuvo()) << Screen();
  EXPECT_TRUE(Has(Row(2), "55512")) << Screen();
  EXPECT_TRUE(Has(Row(3), "+15557777"));
  EXPECT_TRUE(Has(Row(1), "Tel: 55512"));
  EXPECT_TRUE(Has(Screen(), "hello there"));
  EXPECT_TRUE(Has(Screen(), "pushed to the open one"));
  Quit();
}

TEST_F(GuiProgramTest, HostilePushLeavesTheTerminalAlone) {
  const std::string before = Format("#{pane_title}|#{mouse_any_flag}|#{cursor_flag}|#{keypad_flag}");
  // Title, mouse reporting, colours, cursor hiding, screen clearing, a
  // bidirectional override and C1 controls.
  const std::string hostile =
      "A\x1b]2;pwned\x07"
      "B\x1b[?1000h\x1b[41mC\x1b[?25l\x1b[2J\r\nD\xe2\x80\xae"
      "E\xc2\x9b"
      "31mF";
  ASSERT_EQ(Push("5550001", hostile), 0);
  ASSERT_TRUE(WaitForText("Received message from 5550001")) << Screen();
  const std::string screen = Screen();
  EXPECT_TRUE(Has(screen, "\xef\xbf\xbd")) << screen;  // drawn as replacements
  EXPECT_EQ(Format("#{pane_title}|#{mouse_any_flag}|#{cursor_flag}|#{keypad_flag}"), before);
  // No red background anywhere: the bracket text is there, the colour is not.
  EXPECT_FALSE(std::regex_search(Screen(true), std::regex("\x1b\\[([0-9;]*;)?41(;[0-9;]*)?m")));
  Quit();
}

// A new number typed into Tel: becomes the list's current entry, so the
// natural next keys send to it; "+" and spaces as people write numbers.
TEST_F(GuiProgramTest, NewNumberFlowSendsToTheNewNumber) {
  ASSERT_EQ(Push("5550001", "an earlier conversation"), 0);
  ASSERT_TRUE(WaitForText("an earlier conversation")) << Screen();
  Keys({"Tab", "Tab"});  // list -> Text:, Text: -> the emptied Tel:
  Type("+44 7700 900123");
  ASSERT_TRUE(WaitForRow(1, [](const std::string& r) { return Has(r, "Tel: +447700900123"); }))
      << Screen();
  Keys({"Enter"});  // on to Text:
  Type("to the new number");
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText(":  to the new number")) << Screen();
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "to the new number"); }, seconds(10)));
  EXPECT_TRUE(Has(Requests(), "phoneno=%2B447700900123")) << Requests();
  EXPECT_FALSE(Has(Requests(), "5550001")) << Requests();
  EXPECT_FALSE(Has(Screen(), "an earlier conversation")) << Screen();  // the new one is on show
  Quit();
}

TEST_F(GuiProgramTest, PastedLinesSendNothingUntilEnter) {
  ASSERT_EQ(Push("5550001", "hello"), 0);
  ASSERT_TRUE(WaitForText(":  hello")) << Screen();
  Keys({"Tab"});  // to Text:
  terminal_->Paste("line one\nline two");
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return Has(r, "Text: line one\u21B5line two");
  })) << Screen();
  EXPECT_EQ(Requests(), "");  // the line break did not send
  Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "line two"); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(Requests(), "line one\\nline two")) << Requests();  // one message, JSON-escaped
  ASSERT_TRUE(WaitForText("line one\u21B5line two")) << Screen();     // in the table
  EXPECT_FALSE(Has(Screen(), "\uFFFD"));
  ASSERT_NO_FATAL_FAILURE(Quit());
  EXPECT_EQ(Format("#{alternate_on}"), "0");
}

TEST_F(GuiProgramTest, F1ShowsTheKeysAndEscapeClosesThem) {
  Keys({"F1"});
  ASSERT_TRUE(WaitForText("Contacts: one entry per conversation")) << Screen();
  EXPECT_TRUE(Has(Screen(), "Ctrl-C"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "Contacts: one entry"); }, seconds(10)))
      << Screen();
  Keys({"Tab", "F1"});  // the empty list passes on to Tel:
  ASSERT_TRUE(WaitForText("Tel: the number to write to")) << Screen();
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "Tel: the number"); }, seconds(10))) << Screen();
  Type("5550123");  // the focus is back on Tel:
  ASSERT_TRUE(WaitForRow(1, [](const std::string& r) { return Has(r, "Tel: 5550123"); }))
      << Screen();
  Quit();
}

// "/" searches every conversation while typing; Enter opens the chosen
// message, n and N step through the matches of its conversation, Escape
// brings back what was on show, and a matching push shows up while the
// field is open.
TEST_F(GuiProgramTest, SearchOpensTheFoundMessage) {
  // The table's selected row: black on white.
  const auto selected = [&](const std::string& text) {
    return Has(LineWith(Screen(true), text), "\x1b[30m\x1b[107m");
  };
  ASSERT_EQ(Push("+15550001111", "lunch at the Café"), 0);
  ASSERT_EQ(Push("+15550001111", "nothing here"), 0);
  ASSERT_EQ(Push("+15550002222", "CAFE tomorrow?"), 0);
  ASSERT_EQ(Push("+15550001111", "the cafe again"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(Screen(), "+15550002222"); }, seconds(10))) << Screen();

  Keys({"/"});
  ASSERT_TRUE(WaitForText("Search:")) << Screen();
  Type("cafe");
  // Newest first, each with its conversation, the match highlighted.
  ASSERT_TRUE(WaitForText("lunch at the Café")) << Screen();
  const std::string screen = Screen();
  EXPECT_LT(screen.find("the cafe again"), screen.find("CAFE tomorrow?")) << screen;
  EXPECT_LT(screen.find("CAFE tomorrow?"), screen.find("lunch at the Café")) << screen;
  EXPECT_FALSE(Has(screen, "nothing here")) << screen;
  EXPECT_TRUE(Has(LineWith(screen, "CAFE tomorrow?"), "+15550002222"));
  EXPECT_TRUE(Has(LineWith(Screen(true), "lunch at the"), "\x1b[1m"))
      << LineWith(Screen(true), "lunch at the");

  // The second result opens its conversation with the message selected.
  Keys({"Down", "Down", "Up", "Enter"});
  ASSERT_TRUE(WaitForRow(1, [](const std::string& r) { return Has(r, "Tel: +15550002222"); }))
      << Screen();
  EXPECT_FALSE(Has(Screen(), "Search:"));
  EXPECT_TRUE(WaitUntil([&] { return selected("CAFE tomorrow?"); }, seconds(10))) << Screen(true);

  // Open again over the table: a push that matches joins the results at
  // the top; Escape brings the table back as it was.
  Keys({"/"});
  ASSERT_TRUE(WaitForText("Search: cafe")) << Screen();
  ASSERT_EQ(Push("+15550003333", "a new cafe opened"), 0);
  ASSERT_TRUE(WaitForText("a new cafe opened")) << Screen();
  EXPECT_LT(Screen().find("a new cafe opened"), Screen().find("the cafe again")) << Screen();
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "Search:"); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(Row(1), "Tel: +15550002222")) << Screen();
  EXPECT_TRUE(selected("CAFE tomorrow?")) << Screen(true);

  // A conversation with two matches: n and N go from one to the other.
  Keys({"/", "Down", "Enter"});  // "the cafe again"
  ASSERT_TRUE(WaitForRow(1, [](const std::string& r) { return Has(r, "Tel: +15550001111"); }))
      << Screen();
  ASSERT_TRUE(WaitUntil([&] { return selected("the cafe again"); }, seconds(10))) << Screen(true);
  Keys({"N"});
  ASSERT_TRUE(WaitUntil([&] { return selected("lunch at the Café"); }, seconds(10))) << Screen(true);
  EXPECT_FALSE(selected("nothing here"));
  Keys({"n"});
  ASSERT_TRUE(WaitUntil([&] { return selected("the cafe again"); }, seconds(10))) << Screen(true);
  Quit();
}

// The three [interface] settings: unread counts (also after a restart),
// newest conversation first, 24-hour times.
TEST_F(GuiProgramTest, InterfaceSettings) {
  ASSERT_NO_FATAL_FAILURE(Quit());
  WriteConfig("[interface]\nunread = true\norder = \"recent\"\nclock = 24\n");
  ASSERT_TRUE(StartRuvo()) << Screen();

  ASSERT_EQ(Push("5550001", "first"), 0);  // the first entry: on show
  ASSERT_TRUE(WaitForRow(2, [](const std::string& r) { return Has(r, "5550001"); })) << Screen();
  ASSERT_EQ(Push("5550002", "second a"), 0);
  ASSERT_EQ(Push("5550002", "second b"), 0);
  ASSERT_EQ(Push("5550003", "third"), 0);
  // Newest first, with the counts of what was not shown.
  ASSERT_TRUE(WaitForRow(2, [](const std::string& r) { return Has(r, "5550003 (1)"); })) << Screen();
  EXPECT_TRUE(Has(Row(3), "5550002 (2)")) << Screen();
  EXPECT_TRUE(Has(Row(4), "5550001")) << Screen();
  EXPECT_FALSE(Has(Row(4), "("));
  // Times on the 24-hour clock: "H:MM:" with an hour of two digits, as
  // 16:50, and the same hour as the clock of this machine says.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char hour[8];
  std::snprintf(hour, sizeof hour, " %02d:", local.tm_hour);
  EXPECT_TRUE(Has(LineWith(Screen(), "first"), hour)) << Screen();

  // Showing a conversation clears its count (Up on the list shows it; the
  // current entry moved down with the one on show).
  Keys({"Up"});
  ASSERT_TRUE(WaitForRow(3, [](const std::string& r) { return Has(r, "5550002") && !Has(r, "("); }))
      << Screen();
  ASSERT_TRUE(WaitForText("second b")) << Screen();

  // A message to the conversation on show adds no count and moves it up.
  ASSERT_EQ(Push("5550002", "while on show"), 0);
  ASSERT_TRUE(WaitForRow(2, [](const std::string& r) { return Has(r, "5550002"); })) << Screen();
  EXPECT_FALSE(Has(Row(2), "("));
  EXPECT_TRUE(Has(Row(3), "5550003 (1)")) << Screen();

  // After a restart: the same order, and the count still there.
  ASSERT_NO_FATAL_FAILURE(Quit());
  EXPECT_TRUE(Has(ReadFile(scratch_ / "db/ruvo.db.state"), "1 5550003"));
  ASSERT_TRUE(StartRuvo()) << Screen();
  ASSERT_TRUE(WaitForText("5550003 (1)")) << Screen();
  EXPECT_TRUE(Has(Row(2), "5550002")) << Screen();
  EXPECT_TRUE(Has(Row(3), "5550003 (1)")) << Screen();
  EXPECT_TRUE(Has(Row(4), "5550001")) << Screen();
  Quit();
}

// The pid of the process called `name` below `pid`, or -1.
pid_t FindDescendant(pid_t pid, const std::string& name) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child; children >> child;) {
    std::string comm = ReadFile("/proc/" + std::to_string(child) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return child;
    if (pid_t deeper = FindDescendant(child, name); deeper > 0) return deeper;
  }
  return -1;
}

// How many processes have `text` in their command line: a helper process
// that outlived ruvo still carries ruvo's arguments.
int ProcessesWith(const std::string& text) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string cmdline = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (Has(cmdline, text)) ++found;
  }
  ::closedir(proc);
  return found;
}

void GuiProgramTest::EndBy(bool sigterm) {
  if (sigterm) {
    const pid_t pid = FindDescendant(static_cast<pid_t>(std::stoi(Format("#{pane_pid}"))), "ruvo");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const std::optional<int> status = terminal_->WaitForExit(seconds(15));
    ASSERT_TRUE(status.has_value()) << Screen();
    EXPECT_EQ(*status, 0);
  } else {
    ASSERT_NO_FATAL_FAILURE(Quit());
  }
  EXPECT_EQ(ProcessesWith(scratch_ / "db/ruvo.db"), 0);
}

// A phone's export of `cards` cards, 2.1 and 3.0 mixed, two numbers each:
// card i is "Person i" with +1 AAA 555 LLLL and (AAA) 556-LLLL.
std::string LargeExport(int cards) {
  std::string out;
  char buf[400];
  for (int i = 0; i < cards; ++i) {
    const int area = 201 + i / 10000, line = i % 10000;
    const int n = std::snprintf(
        buf, sizeof buf,
        i % 2 == 0
            ? "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Person=20%d\r\n"
              "TEL;CELL:+1 %03d 555 %04d\r\nTEL;HOME:(%03d) 556-%04d\r\nEND:VCARD\r\n"
            : "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Pers\r\n on %d\r\n"
              "item1.TEL;type=CELL:+1 %03d 555 %04d\r\nTEL;type=HOME:(%03d) 556-%04d\r\nEND:VCARD\r\n",
        i, area, line, area, line);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Names from the default address book (contacts.vcf beside the
// configuration) in the list, the status line and the popup, and desktop
// notifications on a private session bus: none for the conversation on show
// (tmux reports no focus change, so the terminal counts as focused).
TEST_F(GuiProgramTest, ContactNamesAndDesktopNotifications) {
  notify::testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  ASSERT_NO_FATAL_FAILURE(Quit());
  const std::filesystem::path config = std::filesystem::path(home_.path()) / "config/ruvo";
  std::filesystem::create_directories(config);
  std::filesystem::copy_file(std::string(RUVO_SOURCE_DIR) + "/src/contacts/testdata/contacts.vcf",
                             config / "contacts.vcf");
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + server.address());
  ASSERT_TRUE(StartRuvo()) << Screen();

  ASSERT_EQ(Push("+15551234567", "hello from Jane"), 0);  // the first entry: on show
  // The names come once the address book is read, after the first frame.
  ASSERT_TRUE(WaitForRow(2, [](const std::string& r) { return Has(r, "Jane Doe"); })) << Screen();
  ASSERT_EQ(Push("+15551234567", "and again"), 0);
  ASSERT_TRUE(WaitForRow(0, [](const std::string& r) {
    return Has(r, "Received message from Jane Doe (+15551234567)");
  })) << Screen();
  ASSERT_EQ(Push("+491705550101", "<b>Servus</b> & bis bald"), 0);
  const std::string juergen = "J\u00FCrgen M\u00FCller";
  ASSERT_TRUE(WaitForRow(3, [&](const std::string& r) { return Has(r, juergen); })) << Screen();
  EXPECT_TRUE(Has(Row(0), "Received message from " + juergen + " (+491705550101)")) << Screen();
  ASSERT_EQ(Push("5559990000", "a number in no card"), 0);
  ASSERT_TRUE(WaitForRow(4, [](const std::string& r) { return Has(r, "5559990000"); })) << Screen();

  ASSERT_TRUE(server.WaitForNotifications(2)) << Screen();
  const auto calls = server.Notifications();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["app"], "ruvo");
  EXPECT_EQ(calls[0]["summary"], juergen);
  EXPECT_EQ(calls[0]["body"], "&lt;b&gt;Servus&lt;/b&gt; &amp; bis bald");
  EXPECT_EQ(calls[1]["summary"], "5559990000");

  // The popup of the conversation on show names its counterpart.
  Keys({"Right", "Enter"});
  ASSERT_TRUE(WaitForText("Message from Jane Doe, ")) << Screen();
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "Message from Jane Doe"); }, seconds(10)))
      << Screen();
  // Sending still goes to the number.
  Keys({"Tab", "Tab"});  // table -> list -> Text:
  Type("hi Jane");
  Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "hi Jane"); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(Requests(), "phoneno=%2B15551234567")) << Requests();
  Quit();
}

// A valid 100,000-card address book is read after the first frame, whole
// (the last card names the stored conversation), and SIGTERM or Ctrl-C end
// ruvo while it is being read.
TEST_F(GuiProgramTest, LargeAddressBookLoadsAfterTheFirstFrame) {
  constexpr int kCards = 100000;
  const std::string last_number = "+12105559999";  // card 99999's first number
  const std::string last_name = "Person 99999";
  ASSERT_EQ(Push(last_number, "stored"), 0);
  ASSERT_TRUE(WaitForRow(2, [&](const std::string& r) { return Has(r, last_number); })) << Screen();
  ASSERT_NO_FATAL_FAILURE(Quit());
  // The first frame without an address book, for comparison.
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(StartRuvo()) << Screen();
  const auto first_frame_alone = Clock::now() - start;
  ASSERT_NO_FATAL_FAILURE(Quit());
  const std::string book = scratch_ / "large.vcf";
  WriteFile(book, LargeExport(kCards));
  WriteConfig("contacts = [\"" + book + "\"]\n");

  start = Clock::now();
  ASSERT_TRUE(StartRuvo()) << Screen();
  const auto first_frame = Clock::now() - start;
  // The speed is contacts_bench's to measure; a sanitizer build on a busy
  // machine takes longer than the usual wait.
  ASSERT_TRUE(WaitUntil([&] { return Has(Row(2), last_name); }, seconds(60))) << Screen();
  const auto names_shown = Clock::now() - start;
  const pid_t ruvo = FindDescendant(static_cast<pid_t>(std::stoi(Format("#{pane_pid}"))), "ruvo");
  std::string peak;
  for (std::istringstream status(ReadFile("/proc/" + std::to_string(ruvo) + "/status"));
       std::getline(status, peak);) {
    if (peak.starts_with("VmHWM:")) break;
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf(
      "first frame after %lld ms (%lld ms without an address book), %d cards' names shown "
      "after %lld ms, %s\n",
      static_cast<long long>(duration_cast<milliseconds>(first_frame).count()),
      static_cast<long long>(duration_cast<milliseconds>(first_frame_alone).count()), kCards,
      static_cast<long long>(duration_cast<milliseconds>(names_shown).count()), peak.c_str());
  EXPECT_FALSE(Has(Row(0), "Error")) << Screen();
  ASSERT_NO_FATAL_FAILURE(Quit());

  // Ended while reading, by SIGTERM and by Ctrl-C.
  for (bool sigterm : {true, false}) {
    SCOPED_TRACE(sigterm ? "SIGTERM" : "Ctrl-C");
    ASSERT_TRUE(StartRuvo()) << Screen();
    ASSERT_NO_FATAL_FAILURE(EndBy(sigterm));
  }
}

// A card written into the address book while ruvo runs names its number
// within seconds, without a restart; a file turned bad keeps the names.
// In a small terminal a number cut to fit the list ends in "…".
TEST_F(GuiProgramTest, AddressBookChangesShowWhileRunningAndCutNumbersAreMarked) {
  ASSERT_NO_FATAL_FAILURE(Quit());
  const std::string book = scratch_ / "book.vcf";
  WriteFile(book, "BEGIN:VCARD\nVERSION:3.0\nFN:Jane Doe\nTEL:+15551234567\nEND:VCARD\n");
  WriteConfig("contacts = [\"" + book + "\"]\n");
  ASSERT_TRUE(StartRuvo()) << Screen();
  ASSERT_EQ(Push("+15559990000", "who is this"), 0);
  ASSERT_TRUE(WaitForRow(2, [](const std::string& r) { return Has(r, "5559990000"); })) << Screen();
  {
    std::ofstream out(book, std::ios::app);
    out << "BEGIN:VCARD\nVERSION:3.0\nFN:Late Card\nTEL:(555) 999-0000\nEND:VCARD\n";
  }
  EXPECT_TRUE(WaitUntil([&] { return Has(Row(2), "Late Card"); }, seconds(5))) << Screen();
  WriteFile(book, "BEGIN:VCARD\nFN:half");
  ASSERT_TRUE(WaitForRow(0, [](const std::string& r) { return Has(r, "Error: contacts "); }))
      << Screen();
  EXPECT_TRUE(Has(Row(2), "Late Card")) << Screen();
  ASSERT_NO_FATAL_FAILURE(Quit());

  // A name typed into "Tel: " (any case, no accents) offers the contact's
  // numbers; Enter takes the chosen one, Enter in "Text: " sends to it.
  WriteFile(book,
            "BEGIN:VCARD\nVERSION:3.0\nFN:J\u00FCrgen M\u00FCller\nTEL;TYPE=CELL:+49 170 5550101\n"
            "TEL;TYPE=HOME:030 5550102\nEND:VCARD\n");
  ASSERT_TRUE(StartRuvo()) << Screen();
  Keys({"Tab", "Tab"});  // list -> Text: -> an empty Tel:
  Type("jurg");
  ASSERT_TRUE(WaitForText("+49 170 5550101 (cell)")) << Screen();
  EXPECT_TRUE(Has(Screen(), "030 5550102 (home)")) << Screen();
  Keys({"Down", "Enter"});
  ASSERT_TRUE(WaitUntil([&] { return Has(Row(1), "Tel: 030 5550102"); }, seconds(10))) << Screen();
  // Enter in "Tel: " has moved on to "Text: ".
  Type("hallo");
  Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "message=hallo"); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(Requests(), "phoneno=030+5550102&message=hallo")) << Requests();
  // No match: said on the status line, nothing opened.
  Keys({"Tab"});  // Text: -> an empty Tel:
  Type("zed");
  ASSERT_TRUE(WaitForRow(0, [](const std::string& r) { return Has(r, "No contact matches zed"); }))
      << Screen();
  ASSERT_NO_FATAL_FAILURE(Quit());

  ASSERT_TRUE(StartRuvo(60, 15)) << Screen();
  ASSERT_EQ(Push("+4915112345678", "from Berlin"), 0);
  EXPECT_TRUE(WaitUntil([&] { return Has(Screen(), "+49151123456\u2026"); }, seconds(10)))
      << Screen();
  Quit();
}

// With region GB, pushes from two spellings of one British number are one
// list entry and one conversation, in time order, while running and after
// a restart reads them from the two places the store keeps them in.
TEST_F(GuiProgramTest, TwoSpellingsOfOneNumberAreOneEntry) {
  ASSERT_NO_FATAL_FAILURE(Quit());
  WriteConfig("region = \"GB\"\n");
  ASSERT_TRUE(StartRuvo()) << Screen();
  ASSERT_EQ(Push("+447700900123", "first from London"), 0);
  ASSERT_TRUE(WaitForText("first from London")) << Screen();
  ASSERT_EQ(Push("07700900123", "second from London"), 0);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(WaitForText("second from London")) << Screen();
    const std::string screen = Screen();
    EXPECT_TRUE(Has(Row(2), "+447700900123")) << screen;
    EXPECT_FALSE(Has(Row(3), "7700900123")) << screen;
    EXPECT_LT(screen.find("first from London"), screen.find("second from London")) << screen;
    ASSERT_NO_FATAL_FAILURE(Quit());
    if (run == 0) {
      ASSERT_TRUE(StartRuvo()) << Screen();
    }
  }
}

// What is no regular file, or too large, is refused at once with one error
// on the status line; ruvo runs on and ends by Ctrl-C or SIGTERM, leaving no
// process behind.
TEST_F(GuiProgramTest, AddressBooksThatCannotBeReadAreRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Quit());
  const std::string fifo = scratch_ / "fifo.vcf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string loop = scratch_ / "loop.vcf";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string directory = scratch_ / "folder.vcf";
  std::filesystem::create_directories(directory);
  const std::string large = scratch_ / "large.vcf";  // 200 MB, sparse
  WriteFile(large, "");
  ASSERT_EQ(::truncate(large.c_str(), 200'000'000), 0);
  const struct {
    std::string path, reason;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {loop, "too many levels of symbolic links"},
      {directory, "is a directory"},
      {large, "file too large (over 128 MiB)"},
  };
  bool sigterm = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    WriteConfig("contacts = [\"" + c.path + "\"]\n");
    ASSERT_TRUE(StartRuvo()) << Screen();
    const std::string error = "Error: contacts " + c.path + ": " + c.reason;
    EXPECT_TRUE(WaitForRow(0, [&](const std::string& r) { return Has(r, error); })) << Screen();
    sigterm = !sigterm;
    ASSERT_NO_FATAL_FAILURE(EndBy(sigterm));
  }
}

// The outbox as a user meets it: a phone that is slow, away, or back after
// a crash. Each test starts from a conversation with 5550001.
class OutboxProgramTest : public GuiProgramTest {
 protected:
  void SetUp() override {
    GuiProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Push("5550001", "hello"), 0);
    ASSERT_TRUE(WaitForText(":  hello")) << Screen();
  }
  // Types `text` into "Text: " (from the list, where the focus starts).
  void SendFromTheList(const std::string& text) {
    Keys({"Tab"});
    Type(text);
    Keys({"Enter"});
  }
  static int Count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  // The database's messages, read after ruvo has ended.
  std::string Export() {
    return RunProgram(InNamespace(ns_, {BuildProgram("ruvo"), "--dbPath", scratch_ / "db/ruvo.db",
                                        "export"}),
                      ProgramEnv(home_.path()))
        .out;
  }
  // The ruvo process itself: the child of the pane's shell.
  pid_t RuvoPid() {
    const std::string shell = Format("#{pane_pid}");
    const std::string children = ReadFile("/proc/" + shell + "/task/" + shell + "/children");
    return static_cast<pid_t>(std::atol(children.c_str()));
  }
};

TEST_F(OutboxProgramTest, ASlowPhoneNeitherFreezesTheScreenNorGetsTheMessageTwice) {
  StartPeer({"--reply", "success", "--delay", "40"});
  SendFromTheList("slow one");
  ASSERT_TRUE(WaitForText("slow one  [sending]")) << Screen();
  // Keys typed while the phone holds the request are drawn at once.
  Type("typed meanwhile");
  EXPECT_TRUE(WaitUntil([&] { return Has(Row(kHeight - 1), "Text: typed meanwhile"); },
                        std::chrono::milliseconds(1500)))
      << Screen();
  // A push meanwhile is answered at once and shown.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(Push("5550001", "during the send"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(3));
  ASSERT_TRUE(WaitForText(":  during the send")) << Screen();
  // No reply within 5 s: the phone may have sent it, so it is not sent again.
  ASSERT_TRUE(WaitForText("slow one  [unconfirmed]")) << Screen();
  EXPECT_TRUE(Has(Row(0), "Unconfirmed to 5550001")) << Row(0);
  EXPECT_EQ(Count(Requests(), "slow+one"), 1) << Requests();
  std::this_thread::sleep_for(seconds(20));
  EXPECT_EQ(Count(Requests(), "slow+one"), 1) << Requests();
  EXPECT_TRUE(Has(Screen(), "slow one  [unconfirmed]")) << Screen();
  Quit();
}

TEST_F(OutboxProgramTest, APhoneThatIsAwayGetsTheMessageOnceWhenItIsBack) {
  peer_.Stop();
  SendFromTheList("while away");
  ASSERT_TRUE(WaitForText("while away  [queued, next try")) << Screen();
  ASSERT_TRUE(WaitForRow(0, [](const std::string& r) {
    return Has(r,
               "Not sent to 5550001: cannot reach the phone at http://127.0.0.1:18090/send "
               "(connection refused)");  // cut at the width of the screen
  })) << Screen();
  StartPeer({"--reply", "success"});
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "while+away"); }, seconds(20))) << Screen();
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "while away  ["); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(LineWith(Screen(true), "while away"), "238;130;238"))
      << LineWith(Screen(true), "while away");
  EXPECT_TRUE(Has(Row(0), "Sent to 5550001")) << Row(0);
  Quit();
  EXPECT_EQ(Count(Requests(), "while+away"), 1) << Requests();
  const std::string stored = Export();
  EXPECT_EQ(Count(stored, "\"text\":\"while away\""), 1) << stored;
  EXPECT_TRUE(Has(LineWith(stored, "while away"), "\"direction\":\"sent\"")) << stored;
}

TEST_F(OutboxProgramTest, AQueuedMessageSurvivesKillNineAndGoesOnceAfterARestart) {
  peer_.Stop();
  SendFromTheList("survivor");
  ASSERT_TRUE(WaitForText("survivor  [queued, next try")) << Screen();
  const pid_t pid = RuvoPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(terminal_->WaitForExit(seconds(10)).has_value());

  StartPeer({"--reply", "success"});
  ASSERT_TRUE(StartRuvo()) << Screen();
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "message=survivor"); }, seconds(20)))
      << Screen();
  ASSERT_TRUE(WaitUntil(
      [&] { return Has(Screen(), ":  survivor") && !Has(Screen(), "survivor  ["); }, seconds(10)))
      << Screen();
  Quit();
  EXPECT_EQ(Count(Requests(), "message=survivor"), 1) << Requests();
  EXPECT_EQ(Count(Export(), "\"text\":\"survivor\""), 1);
}

TEST_F(OutboxProgramTest, RetryAndDiscardFromTheTable) {
  StartPeer({"--reply", "failure", "--message", "no SIM"});
  SendFromTheList("refused once");
  ASSERT_TRUE(WaitForText("refused once  [failed: no SIM]")) << Screen();
  StartPeer({"--reply", "success"});
  Keys({"Tab", "Tab", "Right", "End", "r"});  // Text: -> Tel: -> list -> table
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "refused+once"); }, seconds(10))) << Screen();
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "refused once  ["); }, seconds(10))) << Screen();

  StartPeer({"--reply", "failure", "--message", "no SIM"});
  Keys({"Tab", "Tab"});  // table -> list -> Text:
  Type("drop this");
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText("drop this  [failed: no SIM]")) << Screen();
  Keys({"Tab", "Tab", "Right", "End", "d"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "drop this"); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(Row(0), "Discarded the message")) << Row(0);
  Quit();
  const std::string stored = Export();
  EXPECT_EQ(Count(stored, "refused once"), 1) << stored;
  EXPECT_EQ(Count(stored, "drop this"), 0) << stored;
}

TEST_F(OutboxProgramTest, EachConversationKeepsItsDraftAcrossARestart) {
  ASSERT_EQ(Push("5550002", "second conversation"), 0);
  ASSERT_TRUE(WaitForRow(3, [](const std::string& r) { return Has(r, "5550002"); })) << Screen();
  Keys({"Tab"});
  Type("draft for one");
  Keys({"Tab", "Tab", "Down", "Tab"});  // Text: -> Tel: -> list, the next entry -> Text:
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return r.size() >= 5 && r.compare(r.size() - 5, 5, "Text:") == 0;
  })) << Screen();
  Type("draft for two");
  Keys({"Tab", "Tab", "Up"});
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return Has(r, "Text: draft for one");
  })) << Screen();
  Quit();
  ASSERT_TRUE(StartRuvo()) << Screen();
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return Has(r, "Text: draft for one");
  })) << Screen();
  Keys({"Down"});
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return Has(r, "Text: draft for two");
  })) << Screen();
  Quit();
}

// ---- Reading and writing.

// The focus follows what the user does next, the focused field is marked,
// and "Text: " takes line breaks, counts its SMS, and opens the editor.
TEST_F(GuiProgramTest, WritingKeysFocusCounterLineBreakAndEditor) {
  ASSERT_EQ(Push("5550001", "hello"), 0);
  ASSERT_TRUE(WaitForText(":  hello")) << Screen();
  // A number typed into Tel: and Enter: the letters typed next are the text.
  Keys({"Tab", "Tab"});
  Type("5550002");
  Keys({"Enter"});
  Type("hi");
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) { return Has(r, "Text: hi"); }))
      << Screen();
  // Its label is drawn reversed; that of Tel: is not.
  // Reverse on, then perhaps the colours, then the label.
  const std::regex reversed_text("\x1b\\[([0-9;]*;)?7(;[0-9;]*)?m(\x1b\\[[0-9;]*m)*Text: ");
  const std::regex reversed_tel("\x1b\\[([0-9;]*;)?7(;[0-9;]*)?m(\x1b\\[[0-9;]*m)*Tel: ");
  EXPECT_TRUE(std::regex_search(Screen(true), reversed_text)) << Screen(true);
  EXPECT_FALSE(std::regex_search(Screen(true), reversed_tel)) << Screen(true);

  // Alt-Enter breaks the line; the counter counts "€" twice.
  Keys({"M-Enter"});
  Type("there \xE2\x82\xAC");
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return Has(r, "Text: hi\u21B5there \xE2\x82\xAC") && Has(r, " 11/160");
  })) << Screen();
  Keys({"Enter"});
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "there"); }, seconds(10))) << Screen();
  EXPECT_TRUE(Has(Requests(), "hi\\nthere")) << Requests();
  EXPECT_TRUE(Has(Requests(), "5550002")) << Requests();

  // UCS-2 at the 70/67 boundary: 71 characters take two SMS.
  Type(std::string(70, 'a') + "\xC5\x82");
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) { return Has(r, " 4/67 \u00d72"); }))
      << Screen();
  Keys({"C-u"});
  Type(std::string(160, 'a'));
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) { return Has(r, " 160/160"); }))
      << Screen();
  Type("a");
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) { return Has(r, " 8/153 \u00d72"); }))
      << Screen();
  Keys({"C-u"});
  ASSERT_NO_FATAL_FAILURE(Quit());

  // Ctrl-E: the draft goes to $EDITOR (a script here) and comes back edited.
  const std::string editor = scratch_ / "editor.sh";
  WriteFile(editor, "#!/bin/sh\nprintf 'from the editor: %s\\n' \"$(cat \"$1\")\" > \"$1\"\n");
  chmod(editor.c_str(), 0700);
  env_.push_back("EDITOR=" + editor);
  ASSERT_TRUE(StartRuvo()) << Screen();
  Keys({"Tab"});
  Type("draft");
  Keys({"C-e"});
  ASSERT_TRUE(WaitForRow(kHeight - 1, [](const std::string& r) {
    return Has(r, "Text: from the editor: draft");
  })) << Screen();
  EXPECT_TRUE(Has(Row(1), "Tel: ")) << Screen();  // the screen is drawn again whole
  EXPECT_EQ(Format("#{alternate_on}"), "1");
  EXPECT_FALSE(Has(Requests(), "from the editor"));  // not sent
  Quit();
}

// Reading: a push while scrolled up keeps the place, counts stay while the
// list passes over a conversation, Ctrl-N, y copies by OSC 52, and an
// emoji row leaves nothing stale.
TEST_F(GuiProgramTest, ReadingKeysKeepThePlaceAndCopy) {
  ASSERT_NO_FATAL_FAILURE(Quit());
  WriteConfig("[interface]\nunread = true\n");
  ASSERT_TRUE(StartRuvo()) << Screen();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Push("5550001", "line " + std::to_string(i)), 0);
  ASSERT_EQ(Push("5550002", "other"), 0);
  ASSERT_TRUE(WaitForText("5550002 (1)")) << Screen();
  // Passing over the entry in the list keeps its count; 2 s on show clear it.
  Keys({"Down"});
  ASSERT_TRUE(WaitForText(":  other")) << Screen();
  EXPECT_TRUE(Has(Screen(), "5550002 (1)")) << Screen();
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "5550002 (1)"); }, seconds(5))) << Screen();
  // Ctrl-N goes to the next conversation with unread messages.
  Keys({"Up"});
  ASSERT_TRUE(WaitForText(":  line 2")) << Screen();
  ASSERT_EQ(Push("5550002", "more"), 0);
  ASSERT_TRUE(WaitForText("5550002 (1)")) << Screen();
  Keys({"C-n"});
  ASSERT_TRUE(WaitForText(":  more")) << Screen();
  Keys({"C-n"});
  ASSERT_TRUE(WaitForText("No other conversation has unread messages")) << Screen();

  // In the table, scrolled up to the first line, a push keeps the place.
  Keys({"Up", "Right", "Home"});
  ASSERT_TRUE(WaitForText(":  line 0")) << Screen();
  ASSERT_EQ(Push("5550001", "while reading"), 0);
  ASSERT_TRUE(WaitForText("New message from 5550001 \u2014 End to see it")) << Screen();
  EXPECT_TRUE(Has(LineWith(Screen(true), "line 0"), "7m")) << Screen(true);  // still selected
  Keys({"End"});
  ASSERT_TRUE(
      WaitUntil([&] { return Has(LineWith(Screen(true), "while reading"), "7m"); }, seconds(10)))
      << Screen(true);

  // y: the selected message goes to the clipboard by OSC 52.
  terminal_->Command({"set", "-s", "set-clipboard", "on"});
  Keys({"y"});
  ASSERT_TRUE(WaitForText("Copied the message to the clipboard")) << Screen();
  EXPECT_TRUE(WaitUntil([&] { return Has(terminal_->Command({"show-buffer"}), "while reading"); },
                        seconds(5)))
      << terminal_->Command({"show-buffer"});

  // Joined emoji: the row keeps its text and its right border in place.
  ASSERT_EQ(Push("5550001",
                 "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                 " \xF0\x9F\x87\xAC\xF0\x9F\x87\xA7 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD end"),
            0);
  ASSERT_TRUE(WaitForText(" end")) << Screen();
  const std::string row = LineWith(Screen(), " end");
  // The table's right border (double: it has the focus) in the last column.
  EXPECT_EQ(row.substr(row.size() - 3), "\u2551") << row;
  Quit();
}

// d on a list entry asks first; n keeps it, y deletes it for good. The
// conversation on show at the end is shown after a restart.
TEST_F(GuiProgramTest, DeleteAsksAndARestartShowsTheLastConversation) {
  ASSERT_EQ(Push("5550001", "keep me"), 0);
  ASSERT_EQ(Push("5550002", "delete me"), 0);
  ASSERT_EQ(Push("5550003", "show me after"), 0);
  ASSERT_TRUE(WaitForRow(4, [](const std::string& r) { return Has(r, "5550003"); })) << Screen();
  Keys({"Down"});
  Type("d");
  ASSERT_TRUE(WaitForText("Delete the conversation with 5550002 (1 messages)? y/n") ||
              WaitForText("Delete the conversation with 5550002 (1 message)? y/n"))
      << Screen();
  Type("n");
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), "Delete the conversation"); }, seconds(10)));
  EXPECT_TRUE(Has(Screen(), "5550002")) << Screen();
  Keys({"DC"});
  ASSERT_TRUE(WaitForText("Delete the conversation with 5550002")) << Screen();
  Type("y");
  ASSERT_TRUE(WaitForText("Deleted the conversation with 5550002")) << Screen();
  EXPECT_FALSE(Has(Row(3), "5550002")) << Screen();
  Keys({"Down"});  // now the last entry, 5550003
  ASSERT_TRUE(WaitForText(":  show me after")) << Screen();
  ASSERT_NO_FATAL_FAILURE(Quit());

  ASSERT_TRUE(StartRuvo()) << Screen();
  EXPECT_TRUE(Has(Screen(), ":  show me after")) << Screen();
  EXPECT_TRUE(Has(Row(1), "Tel: 5550003")) << Screen();
  EXPECT_FALSE(Has(Screen(), "5550002")) << Screen();
  Quit();
}

// On a 60x15 screen the message popup and the help fit, borders whole.
TEST_F(GuiProgramTest, PopupsFitASixtyByFifteenScreen) {
  ASSERT_EQ(Push("5550001", std::string(300, 'w') + " the end of a long message"), 0);
  ASSERT_TRUE(WaitForText("5550001")) << Screen();
  ASSERT_NO_FATAL_FAILURE(Quit());
  ASSERT_TRUE(StartRuvo(60, 15)) << Screen();
  Keys({"F1"});
  ASSERT_TRUE(WaitForText(" Keys ")) << Screen();
  EXPECT_TRUE(Has(Row(14), "\u255a")) << Screen();  // the bottom border, on screen
  EXPECT_TRUE(Has(Row(14), "\u255d")) << Screen();
  Keys({"Escape"});
  ASSERT_TRUE(WaitUntil([&] { return !Has(Screen(), " Keys "); }, seconds(10))) << Screen();
  Keys({"Right"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText(" Message from ")) << Screen();
  EXPECT_TRUE(Has(Row(14), "\u255d")) << Screen();
  for (int i = 0; i < 10; ++i) Keys({"Down"});
  ASSERT_TRUE(WaitForText("the end of a long")) << Screen();  // wrapped and scrolled to
  Quit();
}

}  // namespace
}  // namespace ruvo::testing

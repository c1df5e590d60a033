// How the built program starts and ends in a real terminal when things go
// wrong: no network, a listen port already taken, a listen address that
// cannot be used, a SIGTERM from outside, a damaged record in the database.
// ruvo runs in a tmux window inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mdns/interfaces.h"
#include "mdns/message.h"
#include "mdns/testing_netns.h"
#include "mdns/transport.h"
#include "server/message_store.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

namespace ruvo::testing {
namespace {

using std::chrono::seconds;

constexpr char kPeerAddress[] = "127.0.0.1:18090";
constexpr char kListenAddress[] = "127.0.0.1:19192";
constexpr int kWidth = 100;
constexpr int kHeight = 40;

// Stores `texts` as received messages from `from`, in that order, one
// millisecond apart.
void StoreConversation(const std::string& db, const std::string& from,
                       const std::vector<std::string>& texts) {
  std::filesystem::create_directories(std::filesystem::path(db).parent_path());
  auto store = server::OpenMessageStore(db);
  ASSERT_TRUE(store.ok()) << store.error().message();
  int64_t at = 1700000000000;
  for (const std::string& text : texts) {
    ASSERT_TRUE((*store)->RecordMessage(false, from, text, server::TimeFromMillis(at++)).ok());
  }
  ASSERT_TRUE((*store)->Close().ok());
}

// Flips the first byte of every stored copy of the record whose text is
// `text`, so that it no longer decodes. Returns how many copies it found.
int DamageRecord(const std::string& db, const std::string& from, const std::string& text) {
  std::string bytes = ReadFile(db);
  const std::string record = "{\"from\":\"" + from + "\",\"text\":\"" + text + "\"";
  int found = 0;
  for (size_t at = bytes.find(record); at != std::string::npos; at = bytes.find(record, at + 1)) {
    bytes[at] = '#';
    ++found;
  }
  WriteFile(db, bytes);
  return found;
}

// The pid of the process named `name` among the descendants of `pid`, or -1.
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

// Waits on `listener` for a multicast DNS response that carries the PTR
// record of the instance "ruvo" with a time-to-live that is zero (`goodbye`)
// or not.
bool SawRuvoPtr(mdns::Transport& listener, bool goodbye, std::chrono::milliseconds limit) {
  const auto until = mdns::Transport::Clock::now() + limit;
  while (mdns::Transport::Clock::now() < until) {
    auto packet = listener.Receive(until);
    if (!packet) continue;
    auto m = mdns::Decode(packet->data);
    if (!m.ok() || !m->is_response()) continue;
    for (const mdns::Record& r : m->answers) {
      if (r.type == mdns::kTypePtr && !r.target.empty() && r.target[0] == "ruvo" &&
          (r.ttl == 0) == goodbye) {
        return true;
      }
    }
  }
  return false;
}

class LifecycleProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_NETNS();
    ns_ = net_.AddNamespace();
  }

  // A veth pair out of ruvo's namespace into a second one, so that the
  // advertisement has an interface; returns the second namespace.
  std::string LinkToPhone() {
    const std::string phone = net_.AddNamespace();
    net_.Link(ns_, "10.231.62.1/24", phone, "10.231.62.2/24");
    return phone;
  }

  // A multicast DNS listener in a namespace linked to ruvo's, where the
  // phone would hear ruvo's announcements; null when it cannot be opened.
  std::unique_ptr<mdns::Transport> ListenOnThePhonesSide() {
    const std::string phone = LinkToPhone();
    std::unique_ptr<mdns::Transport> listener;
    RunIn(phone, [&] {
      auto t = mdns::Transport::Open(mdns::MulticastInterfaces(), false, "none");
      EXPECT_TRUE(t.ok()) << t.error().message();
      if (t.ok()) listener = std::move(*t);
    });
    return listener;
  }

  // The RestSMS test peer on ruvo's loopback at `address`, recording sends.
  void StartPeer(const std::string& address) {
    const std::string err = scratch_ / ("peer" + std::to_string(peers_.size()) + ".err");
    peers_.push_back(
        Child::Start(InNamespace(ns_, {BuildProgram("restsms-peer"), "--listen", address, "--record",
                                       scratch_ / "requests", "--reply", "success"}),
                     ProgramEnv(home_.path()), scratch_ / "peer.out", err));
    ASSERT_GT(peers_.back().pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Has(ReadFile(err), "send endpoint"); }, seconds(10)))
        << ReadFile(err);
  }

  // Starts ruvo with `listen` in a fresh terminal; does not wait.
  void StartRuvo(const std::string& listen) {
    const std::string dir = scratch_ / ("terminal" + std::to_string(++terminals_));
    std::filesystem::create_directories(dir);
    terminal_ = std::make_unique<TmuxTerminal>(dir, kWidth, kHeight);
    ASSERT_TRUE(terminal_->Start(InNamespace(ns_, {BuildProgram("ruvo"), "--restSmsUrl",
                                                   std::string("http://") + kPeerAddress + "/send",
                                                   "--listen", listen, "--dbPath", db_}),
                                 ProgramEnv(home_.path())));
  }

  std::string Screen() { return terminal_->Screen(); }
  bool WaitForRow(int y, const std::string& part) {
    return WaitUntil([&] { return Has(RowOf(Screen(), y), part); }, seconds(10));
  }

  // The program has ended with `status` and left the terminal as it found it.
  void ExpectEndedWithTerminalRestored(int status) {
    const std::optional<int> ended = terminal_->WaitForExit(seconds(15));
    ASSERT_TRUE(ended.has_value()) << Screen();
    EXPECT_EQ(*ended, status) << terminal_->stderr_text();
    EXPECT_EQ(terminal_->PaneFormat("#{alternate_on}"), "0");
    EXPECT_FALSE(terminal_->SttyAfter().empty());
    EXPECT_EQ(terminal_->SttyAfter(), terminal_->SttyBefore());
  }

  TestNetwork net_;
  std::string ns_;
  ScratchDir scratch_{"ruvo-life"};
  HomeDir home_;
  std::string db_ = scratch_ / "db/ruvo.db";
  std::vector<Child> peers_;
  std::unique_ptr<TmuxTerminal> terminal_;
  int terminals_ = 0;
};

TEST_F(LifecycleProgramTest, OfflineStartShowsTheHistoryAndTheAdvertisementError) {
  StoreConversation(db_, "5551234", {"stored before going offline"});
  // Only a loopback: no interface to advertise on.
  StartRuvo(kListenAddress);
  ASSERT_TRUE(terminal_->WaitForText(" Contacts ", seconds(10))) << terminal_->stderr_text();
  EXPECT_TRUE(WaitForRow(2, "5551234")) << Screen();
  EXPECT_TRUE(terminal_->WaitForText("stored before going offline", seconds(10))) << Screen();
  EXPECT_TRUE(WaitForRow(0, "Error: Could not determine host IP addresses")) << Screen();
  terminal_->Keys({"C-c"});
  ExpectEndedWithTerminalRestored(0);
}

TEST_F(LifecycleProgramTest, PortTakenShowsTheListenErrorAndSendsStillWork) {
  LinkToPhone();
  StartPeer(kPeerAddress);
  StartPeer(kListenAddress);  // another program on ruvo's port
  StartRuvo(kListenAddress);
  ASSERT_TRUE(terminal_->WaitForText(" Contacts ", seconds(10))) << terminal_->stderr_text();
  EXPECT_TRUE(WaitForRow(
      0, std::string("Error: listen ") + kListenAddress + ": bind: Address already in use"))
      << Screen();

  terminal_->Keys({"Tab"});
  terminal_->Type("5550100");
  terminal_->Keys({"Enter"});
  ASSERT_TRUE(WaitForRow(2, "5550100")) << Screen();
  // Enter in "Tel: " has moved on to "Text: ".
  terminal_->Type("sent without a listener");
  terminal_->Keys({"Enter"});
  ASSERT_TRUE(terminal_->WaitForText(":  sent without a listener", seconds(10))) << Screen();
  EXPECT_TRUE(Has(ReadFile(scratch_ / "requests"), "sent without a listener"));
  terminal_->Keys({"C-c"});
  ExpectEndedWithTerminalRestored(0);
}

TEST_F(LifecycleProgramTest, UnusableListenAddressEndsBeforeTheScreenIsTaken) {
  const struct {
    std::string listen, message;
  } cases[] = {
      {"127.0.0.1:99999",
       "unparsable port \"99999\": must be an int.\nparsing \"99999\": value out of range\n"},
      {"127.0.0.1:0", "Missing port\n"},
      {"garbage", "invalid ZeroConf address \"garbage\". Must be host:port\n"},
  };
  // The terminal used to be left raw in some of the runs only.
  constexpr int kRuns = 20;
  for (const auto& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(c.listen + " run " + std::to_string(run));
      ASSERT_NO_FATAL_FAILURE(StartRuvo(c.listen));
      ASSERT_NO_FATAL_FAILURE(ExpectEndedWithTerminalRestored(2));
      EXPECT_EQ(terminal_->stderr_text(), c.message);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(LifecycleProgramTest, SigtermSaysGoodbyeAndEndsLikeCtrlC) {
  std::unique_ptr<mdns::Transport> listener = ListenOnThePhonesSide();
  ASSERT_TRUE(listener);
  StoreConversation(db_, "5551234", {"kept"});

  StartRuvo(kListenAddress);
  ASSERT_TRUE(terminal_->WaitForText(" Contacts ", seconds(10))) << terminal_->stderr_text();
  ASSERT_TRUE(SawRuvoPtr(*listener, false, seconds(10))) << "no announcement";
  const pid_t ruvo =
      FindDescendant(static_cast<pid_t>(std::stoi(terminal_->PaneFormat("#{pane_pid}"))), "ruvo");
  ASSERT_GT(ruvo, 0);
  ASSERT_EQ(::kill(ruvo, SIGTERM), 0);
  EXPECT_TRUE(SawRuvoPtr(*listener, true, seconds(10))) << "no goodbye";
  ExpectEndedWithTerminalRestored(0);
  EXPECT_EQ(terminal_->stderr_text(), "");
}

TEST_F(LifecycleProgramTest, ServeSaysGoodbyeOnSigtermAndEndsWithZero) {
  std::unique_ptr<mdns::Transport> listener = ListenOnThePhonesSide();
  ASSERT_TRUE(listener);
  StoreConversation(db_, "5551234", {"kept"});
  // No terminal at all: standard input is /dev/null.
  Child service =
      Child::Start(InNamespace(ns_, {BuildProgram("ruvo"), "--listen", kListenAddress, "--dbPath",
                                     db_, "--logLevel", "info", "serve"}),
                   ProgramEnv(home_.path()), scratch_ / "serve.out", scratch_ / "serve.err");
  ASSERT_GT(service.pid(), 0);
  ASSERT_TRUE(SawRuvoPtr(*listener, false, seconds(10))) << "no announcement";
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_TRUE(SawRuvoPtr(*listener, true, seconds(10))) << "no goodbye";
  EXPECT_EQ(service.Wait(seconds(10)), 0) << ReadFile(scratch_ / "serve.err");
  // Its log lines went to standard error too, and the database is whole.
  EXPECT_TRUE(Has(ReadFile(scratch_ / "serve.err"), "Info: ruvo service on"));
  const RunResult exported = RunProgram(
      InNamespace(ns_, {BuildProgram("ruvo"), "--dbPath", db_, "export"}), ProgramEnv(home_.path()));
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(Has(exported.out, "\"kept\"")) << exported.out;
}

TEST_F(LifecycleProgramTest, DamagedRecordIsSkippedAndNamedOnTheStatusLine) {
  StoreConversation(db_, "5551234", {"before the damage", "the damaged one", "after the damage"});
  ASSERT_GE(DamageRecord(db_, "5551234", "the damaged one"), 1);
  LinkToPhone();  // so that no advertisement error takes the status line
  StartRuvo(kListenAddress);
  ASSERT_TRUE(terminal_->WaitForText(" Contacts ", seconds(10))) << terminal_->stderr_text();
  EXPECT_TRUE(terminal_->WaitForText("after the damage", seconds(10))) << Screen();
  EXPECT_TRUE(Has(Screen(), "before the damage"));
  EXPECT_FALSE(Has(Screen(), "the damaged one"));
  EXPECT_TRUE(WaitForRow(0, "Error: conversation 5551234: 1 damaged records skipped")) << Screen();
  terminal_->Keys({"C-c"});
  ExpectEndedWithTerminalRestored(0);

  // The stored log keeps the report.
  const RunResult logs = RunProgram(
      InNamespace(ns_, {BuildProgram("ruvo"), "--dbPath", db_, "logs"}), ProgramEnv(home_.path()));
  EXPECT_TRUE(Has(logs.out, "Error: conversation 5551234: 1 damaged records skipped")) << logs.out;
  // And the checker names the record.
  const RunResult check = RunProgram({BuildProgram("ruvo-dbcheck"), db_}, ProgramEnv(home_.path()));
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_TRUE(Has(check.out, "damaged 5551234 0000000000000002: decode message: ")) << check.out;
}

}  // namespace
}  // namespace ruvo::testing

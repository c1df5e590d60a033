// `ruvo send`, `ruvo export`, `ruvo status` and `ruvo search` as a script meets them: alone
// on a database, and beside an interactive ruvo (in tmux) on the same
// database, which then does the work through its control socket. Everything
// runs inside a network namespace of the test's own, with the RestSMS test
// peer on its loopback as the phone.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/format.h"
#include "mdns/testing_netns.h"
#include "server/message.h"
#include "server/message_store.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

namespace ruvo::testing {
namespace {

using std::chrono::seconds;

constexpr char kPeerAddress[] = "127.0.0.1:18090";
constexpr char kListenAddress[] = "127.0.0.1:19192";

// Reads what a Python script prints; the script gets `args` after its name.
std::string Python(const std::string& script, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = RunProgram(argv, env);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class ScriptingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_NETNS();
    ns_ = net_.AddNamespace();
    net_.Link(ns_, "10.231.62.1/24", ns_, "10.231.62.2/24");
    std::filesystem::create_directories(scratch_ / "run");
    std::filesystem::create_directories(scratch_ / "db");
    // Others (the "nobody" user of the permission test) may pass through.
    ::chmod(scratch_.path().c_str(), 0755);
    ::chmod((scratch_ / "run").c_str(), 0755);
  }

  std::string Db() const { return scratch_ / "db/ruvo.db"; }
  void WriteConfig(const std::string& text) {
    const std::filesystem::path dir = std::filesystem::path(home_.path()) / "config/ruvo";
    std::filesystem::create_directories(dir);
    WriteFile(dir / "config", text);
  }
  std::vector<std::string> Env() const {
    return ProgramEnv(home_.path(), {"XDG_RUNTIME_DIR=" + (scratch_ / "run"), "TZ=UTC0"});
  }
  std::vector<std::string> RuvoArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {BuildProgram("ruvo"),
                                     "--restSmsUrl",
                                     std::string("http://") + kPeerAddress + "/send",
                                     "--token",
                                     "s3cret",
                                     "--listen",
                                     kListenAddress,
                                     "--dbPath",
                                     Db()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  RunResult Ruvo(const std::vector<std::string>& args) {
    return RunProgram(InNamespace(ns_, RuvoArgs(args)), Env());
  }
  // `ruvo ... send NUMBER -` with `input` on standard input.
  RunResult RuvoWithInput(const std::string& input, const std::vector<std::string>& args) {
    WriteFile(scratch_ / "input", input);
    std::string command;
    for (const std::string& a : RuvoArgs(args)) command += "'" + a + "' ";
    return RunProgram(InNamespace(ns_, {"sh", "-c", command + "< '" + (scratch_ / "input") + "'"}),
                      Env());
  }

  void StartPeer(const std::vector<std::string>& reply) {
    peer_.Stop();
    const std::string err = scratch_ / ("peer" + std::to_string(++peers_) + ".err");
    std::vector<std::string> argv = {BuildProgram("restsms-peer"), "--listen", kPeerAddress,
                                     "--record", scratch_ / "requests"};
    argv.insert(argv.end(), reply.begin(), reply.end());
    peer_ = Child::Start(InNamespace(ns_, argv), Env(), scratch_ / "peer.out", err);
    ASSERT_GT(peer_.pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Has(ReadFile(err), "send endpoint"); }, seconds(10)))
        << ReadFile(err);
  }
  std::string Requests() { return ReadFile(scratch_ / "requests"); }
  int Push(const std::string& from, const std::string& text) {
    return RunProgram(
               InNamespace(ns_, {BuildProgram("restsms-peer"), "--listen", "none", "--push-to",
                                 kListenAddress, "--push-from", from, "--push-text", text}),
               Env())
        .status;
  }

  std::vector<server::MessageRecord> Stored(const std::string& key) {
    auto store = server::OpenMessageStore(Db());
    EXPECT_TRUE(store.ok()) << store.error().message();
    if (!store.ok()) return {};
    return (*store)->GetConversation(key);
  }

  // The interactive ruvo in a terminal; waits for its first frame.
  bool StartInterface() {
    const std::string dir = scratch_ / ("terminal" + std::to_string(++terminals_));
    std::filesystem::create_directories(dir);
    terminal_ = std::make_unique<TmuxTerminal>(dir, 100, 30);
    std::vector<std::string> env = Env();
    env.push_back("COLORTERM=truecolor");
    return terminal_->Start(InNamespace(ns_, RuvoArgs({})), env) &&
           terminal_->WaitForText(" Contacts ", seconds(10));
  }
  std::string SocketPath() {
    for (const auto& entry : std::filesystem::directory_iterator(scratch_ / "run/ruvo")) {
      if (entry.path().extension() == ".sock") return entry.path();
    }
    return "";
  }
  void Quit() {
    terminal_->Keys({"C-c"});
    const std::optional<int> status = terminal_->WaitForExit(seconds(15));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << terminal_->stderr_text();
  }

  TestNetwork net_;
  std::string ns_;
  ScratchDir scratch_{"ruvo-scripting"};
  HomeDir home_;
  Child peer_;
  int peers_ = 0;
  std::unique_ptr<TmuxTerminal> terminal_;
  int terminals_ = 0;
};

TEST_F(ScriptingTest, SendGoesToThePhoneAndIsRecorded) {
  StartPeer({"--reply", "success"});
  // Words joined by single spaces.
  RunResult r = Ruvo({"--logLevel", "trace", "send", "5551234567", "hello", "big world"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The line logged just before the send ends is stored all the same.
  r = Ruvo({"logs"});
  EXPECT_TRUE(Has(r.out, "Trace: successful message send to ")) << r.out;
  // Standard input: line breaks and letters outside ASCII kept, the final
  // line break dropped.
  r = RuvoWithInput("first line\nzweite Zeile \xC3\xA4\xE2\x82\xAC\n",
                    {"send", "+447700900123", "-"});
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string requests = Requests();
  EXPECT_TRUE(Has(
      requests, "\"target\":\"/send?phoneno=%2B15551234567&message=hello+big+world&token=s3cret\""))
      << requests;
  EXPECT_TRUE(Has(requests,
                  "\"target\":\"/send?phoneno=%2B447700900123&message=first+line%0Azweite+Zeile+"
                  "%C3%A4%E2%82%AC&token=s3cret\""))
      << requests;
  EXPECT_TRUE(Has(requests, "\"method\":\"POST\""));

  auto stored = Stored("5551234567");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].sent);
  EXPECT_EQ(stored[0].from, "5551234567");
  EXPECT_EQ(stored[0].text, "hello big world");
  stored = Stored("+447700900123");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "first line\nzweite Zeile \xC3\xA4\xE2\x82\xAC");
}

// Each spelling of a number, typed for `send` under a region: what the
// phone is asked to send to, and the person-number its conversation is
// filed under (one per region, and the short code apart).
TEST_F(ScriptingTest, NumbersGoOutAndAreFiledForTheConfiguredRegion) {
  struct Spelling {
    const char* typed;
    const char* phoneno;  // as the request's query holds it
    const char* e164;
  };
  struct Region {
    const char* name;
    std::vector<Spelling> spellings;
  };
  const Region regions[] = {
      {"US",
       {{"+15551234567", "%2B15551234567", "+15551234567"},
        {"5551234567", "%2B15551234567", "+15551234567"},
        {"15551234567", "15551234567", "+15551234567"},
        {"(555) 123-4567", "%28555%29+123-4567", "+15551234567"},
        {"33700", "33700", ""}}},
      {"GB",
       {{"+447700900123", "%2B447700900123", "+447700900123"},
        {"07700900123", "%2B447700900123", "+447700900123"},
        {"7700900123", "%2B447700900123", "+447700900123"},
        {"07700 900-123", "%2B447700900123", "+447700900123"},
        {"84444", "84444", ""}}},
      {"DE",
       {{"+4915112345678", "%2B4915112345678", "+4915112345678"},
        {"015112345678", "%2B4915112345678", "+4915112345678"},
        {"15112345678", "%2B4915112345678", "+4915112345678"},
        {"(0151) 1234-5678", "%2B4915112345678", "+4915112345678"},
        {"12345", "12345", ""}}},
      {"FR",
       {{"+33612345678", "%2B33612345678", "+33612345678"},
        {"0612345678", "%2B33612345678", "+33612345678"},
        {"612345678", "%2B33612345678", "+33612345678"},
        {"06 12-34 56 78", "%2B33612345678", "+33612345678"},
        {"33700", "33700", ""}}},
      {"JP",
       {{"+819012345678", "%2B819012345678", "+819012345678"},
        {"09012345678", "%2B819012345678", "+819012345678"},
        {"9012345678", "%2B819012345678", "+819012345678"},
        {"090-1234-5678", "%2B819012345678", "+819012345678"},
        {"110", "110", ""}}},
  };
  StartPeer({"--reply", "success"});
  int sent = 0;
  for (const Region& region : regions) {
    SCOPED_TRACE(region.name);
    std::filesystem::remove_all(scratch_ / "db");
    std::filesystem::create_directories(scratch_ / "db");
    WriteConfig(std::string("region = \"") + region.name + "\"\n");
    for (const Spelling& s : region.spellings) {
      const std::string text = "m" + std::to_string(++sent);
      const RunResult r = Ruvo({"send", s.typed, text});
      ASSERT_EQ(r.status, 0) << s.typed << ": " << r.err;
      EXPECT_TRUE(Has(Requests(), std::string("/send?phoneno=") + s.phoneno + "&message=" + text +
                                      "&token=s3cret\""))
          << s.typed;
    }
    // One conversation for the person, one for the short code.
    EXPECT_TRUE(Has(Ruvo({"status"}).out, "2 conversations,")) << Ruvo({"status"}).out;
    const std::string exported = Ruvo({"export"}).out;
    for (const Spelling& s : region.spellings) {
      EXPECT_TRUE(
          Has(exported, std::string("{\"number\":\"") + s.typed + "\",\"direction\":\"sent\""))
          << exported;
    }
    std::istringstream lines(exported);
    for (std::string line; std::getline(lines, line);) {
      const bool short_code =
          Has(line, std::string("{\"number\":\"") + region.spellings.back().typed + "\"");
      const std::string e164 = short_code ? "" : region.spellings.front().e164;
      EXPECT_TRUE(Has(line, ",\"e164\":\"" + e164 + "\",\"name\":\"\"}")) << line;
    }
  }
  // A region that is no region sends nothing.
  WriteConfig("region = \"XX\"\n");
  const RunResult refused = Ruvo({"send", "07700900123", "never"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "region \"XX\" is not a known ISO 3166 region code\n");
  EXPECT_FALSE(Has(Requests(), "never"));
}

TEST_F(ScriptingTest, FailedSendsExitOneWithTheClientsTextAndRecordNothing) {
  struct Case {
    std::vector<std::string> peer;  // empty: no phone at all
    std::string error_start;
  };
  const Case cases[] = {
      {{"--reply", "failure", "--message", "no SIM"}, "Send failed to send, no retries: no SIM\n"},
      // Refused and no discovery to ask: the client gives up at once.
      {{}, "Retry is nil!\n"},
  };
  for (const Case& c : cases) {
    if (c.peer.empty()) {
      peer_.Stop();
    } else {
      StartPeer(c.peer);
    }
    const RunResult r = Ruvo({"send", "5551234567", "will", "fail"});
    EXPECT_EQ(r.status, 1) << c.error_start;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_TRUE(Stored("5551234567").empty());
}

// Exit 3: the request reached the phone and no readable reply came, so the
// phone may have sent it. The message waits in the outbox as unconfirmed,
// and `ruvo outbox` lists it; refused and unreachable sends leave nothing.
TEST_F(ScriptingTest, SendsThePhoneMayHaveMadeExitThreeAndWaitInTheOutbox) {
  const struct Case {
    std::vector<std::string> peer;
    std::string text;
    std::string error_start;
  } cases[] = {
      {{"--reply", "empty"}, "empty reply", "Parse: "},
      {{"--reply", "notjson"}, "garbled reply", "Parse: "},
      {{"--reply", "success", "--delay", "8"}, "slow phone", "Retry is nil!"},
  };
  for (const Case& c : cases) {
    StartPeer(c.peer);
    const RunResult r = Ruvo({"send", "5551234567", c.text});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
    EXPECT_TRUE(Has(r.err, "it is in the outbox as unconfirmed")) << r.err;
  }
  EXPECT_TRUE(Stored("5551234567").empty());

  const RunResult listed = Ruvo({"outbox", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3) << listed.out;
  const std::string first = listed.out.substr(0, listed.out.find('\n'));
  EXPECT_EQ(first.rfind("{\"number\":\"5551234567\",\"text\":\"empty reply\",\"state\":"
                        "\"unconfirmed\",\"reason\":\"Parse: ",
                        0),
            0u)
      << first;
  EXPECT_TRUE(Has(first, "\"nextTry\":null}")) << first;
  const RunResult plain = Ruvo({"outbox"});
  EXPECT_TRUE(Has(plain.out, "5551234567  unconfirmed (Parse: ")) << plain.out;

  // Without a running interface, --queue sends nothing.
  StartPeer({"--reply", "success"});
  const RunResult queued = Ruvo({"send", "--queue", "5551234567", "later"});
  EXPECT_EQ(queued.status, 1);
  EXPECT_EQ(queued.err, "send --queue: no ruvo interface runs on this database; nothing was sent\n");
  EXPECT_FALSE(Has(Requests(), "later"));
}

TEST_F(ScriptingTest, ExportRoundTripsThroughPythonAndStatusSummarises) {
  const std::string awkward =
      "quote \" comma , semi ; line\nbreak\r\nCRLF <&> \xC3\xA9 bad \xff\xfe end";
  {
    auto store = server::OpenMessageStore(Db());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(
        (*store)
            ->RecordMessage(false, "+15551234567", awkward, server::TimeFromMillis(1700000000123))
            .ok());
    ASSERT_TRUE(
        (*store)
            ->RecordMessage(true, "5551234567", "reply", server::TimeFromMillis(1700000001000))
            .ok());
    ASSERT_TRUE(
        (*store)
            ->RecordMessage(false, "+447700900123", "other", server::TimeFromMillis(1600000000000))
            .ok());
    ASSERT_TRUE((*store)->Write("a log line\n").ok());
  }
  const std::string expected_text =
      "quote \" comma , semi ; line\nbreak\r\nCRLF <&> \xC3\xA9 bad \xEF\xBF\xBD\xEF\xBF\xBD end";
  // Python reads both forms back into the same rows; its repr of them is
  // compared as JSON text.
  const std::string script = R"(
import csv, json, sys
kind, path = sys.argv[1], sys.argv[2]
with open(path, encoding='utf-8', newline='') as f:
    if kind == 'csv':
        rows = list(csv.DictReader(f))
    else:
        rows = [json.loads(line) for line in f.read().split('\n') if line]
print(json.dumps([[r['number'], r['direction'], r['time'], r['text']] for r in rows]))
)";
  std::vector<std::string> env = Env();
  const std::string want = Python(
      "import json,sys; print(json.dumps([['+447700900123','received','2020-09-13T12:26:40.000+00:00','other'],"
      "['+15551234567','received','2023-11-14T22:13:20.123+00:00',sys.argv[1]],"
      "['5551234567','sent','2023-11-14T22:13:21.000+00:00','reply']]))",
      {expected_text}, env);

  RunResult jsonl = Ruvo({"export"});
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  WriteFile(scratch_ / "out.jsonl", jsonl.out);
  EXPECT_EQ(Python(script, {"jsonl", scratch_ / "out.jsonl"}, env), want) << jsonl.out;

  RunResult csv = Ruvo({"export", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  WriteFile(scratch_ / "out.csv", csv.out);
  EXPECT_EQ(Python(script, {"csv", scratch_ / "out.csv"}, env), want) << csv.out;

  // Only the conversations asked for, by any spelling of the number.
  RunResult one = Ruvo({"export", "15551234567"});
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 2) << one.out;
  EXPECT_FALSE(Has(one.out, "447700900123"));

  RunResult status = Ruvo({"status"});
  EXPECT_EQ(
      status.out,
      "2 conversations, 0 unread, newest from +15551234567 at 2023-11-14T22:13:20.123+00:00\n");
  status = Ruvo({"status", "--json"});
  EXPECT_EQ(status.out,
            "{\"conversations\":2,\"unread\":0,\"newestFrom\":\"+15551234567\","
            "\"newestTime\":\"2023-11-14T22:13:20.123+00:00\"}\n");

  // Read-only: a database that is not there is not made.
  const std::string missing = scratch_ / "nothing/here.db";
  RunResult none =
      RunProgram(InNamespace(ns_, {BuildProgram("ruvo"), "--dbPath", missing, "status"}), env);
  EXPECT_EQ(none.out, "0 conversations, 0 unread\n");
  none = RunProgram(InNamespace(ns_, {BuildProgram("ruvo"), "--dbPath", missing, "export"}), env);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "nothing"));

  // A database held by another program (not an interface): "timeout".
  auto holder = server::OpenMessageStore(Db());
  ASSERT_TRUE(holder.ok());
  for (const char* sub : {"export", "status"}) {
    const RunResult locked = Ruvo({sub});
    EXPECT_EQ(locked.status, 2) << sub;
    EXPECT_EQ(locked.err, "timeout\n") << sub;
  }
}

TEST_F(ScriptingTest, BesideARunningInterfaceTheInterfaceDoesTheWork) {
  StartPeer({"--reply", "success"});
  {
    auto store = server::OpenMessageStore(Db());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(
        (*store)->RecordMessage(false, "5551234567", "earlier", server::TimeFromMillis(1000)).ok());
  }
  ASSERT_TRUE(StartInterface());
  ASSERT_TRUE(terminal_->WaitForText("earlier", seconds(10))) << terminal_->Screen();
  const std::string socket = SocketPath();
  ASSERT_FALSE(socket.empty());
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((scratch_ / "run/ruvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The send shows on its screen, violet, in its conversation.
  RunResult r = Ruvo({"send", "5551234567", "from", "a", "script"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(terminal_->WaitForText(":  from a script", seconds(10))) << terminal_->Screen();
  EXPECT_TRUE(Has(LineWith(terminal_->Screen(true), "from a script"), "238;130;238"))
      << LineWith(terminal_->Screen(true), "from a script");
  EXPECT_TRUE(Has(Requests(), "message=from+a+script"));
  // A failing phone: the client's text, exit 1, nothing new on screen.
  StartPeer({"--reply", "failure", "--message", "no credit"});
  r = Ruvo({"send", "5551234567", "not", "this"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Send failed to send, no retries: no credit\n");
  StartPeer({"--reply", "success"});

  // --queue: into the interface's outbox at once; it sends it, shows it and
  // `outbox` (answered by the interface) is empty again.
  r = Ruvo({"send", "--queue", "5551234567", "queued", "by", "a", "script"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "message=queued+by+a+script"); }, seconds(10)));
  ASSERT_TRUE(terminal_->WaitForText(":  queued by a script", seconds(10))) << terminal_->Screen();
  ASSERT_TRUE(WaitUntil([&] { return Ruvo({"outbox"}).out.empty(); }, seconds(10)));

  // A push a moment ago is in the export and counted by status, read
  // through the interface (which holds the database).
  ASSERT_EQ(Push("+15559876543", "just arrived"), 0);
  r = Ruvo({"export"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "{\"number\":\"+15559876543\",\"direction\":\"received\""));
  EXPECT_TRUE(Has(r.out, "\"text\":\"just arrived\",\"e164\":\"+15559876543\",\"name\":\"\"}"));
  EXPECT_TRUE(Has(r.out, "\"direction\":\"sent\",\"time\":"));
  EXPECT_TRUE(Has(r.out, "\"text\":\"from a script\",\"e164\":\"+15551234567\""));
  r = Ruvo({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("2 conversations, 0 unread, newest from +15559876543 at ", 0), 0u) << r.out;

  // Another user: the directory keeps it out; with the way opened, the
  // credentials check does.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  auto as_nobody = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = nobody;
    for (const std::string& a : RuvoArgs(args)) argv.push_back(a);
    return RunProgram(InNamespace(ns_, argv), Env());
  };
  r = as_nobody({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "control socket: permission denied\n");
  ::chmod((scratch_ / "run/ruvo").c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  r = as_nobody({"send", "5551234567", "sneaky"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "control socket: not served by this user\n");
  // The server's side, talking raw as nobody.
  const std::string raw_client = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
body = b'{"version":1,"command":"status"}'
try: s.sendall(struct.pack('>I', len(body)) + b'J' + body)
except OSError: pass
data = b''
while True:
    # The refused request is never read, so the close may reset the
    # connection once the answer has been read.
    try: chunk = s.recv(65536)
    except ConnectionResetError: break
    if not chunk: break
    data += chunk
print(data[5:].decode())
)";
  std::vector<std::string> argv = nobody;
  argv.insert(argv.end(), {"python3", "-c", raw_client, socket});
  RunResult raw = RunProgram(argv, Env());
  EXPECT_EQ(raw.out, "{\"error\":\"permission denied\",\"ok\":false,\"version\":5}\n") << raw.err;
  ::chmod((scratch_ / "run/ruvo").c_str(), 0700);
  ::chmod(socket.c_str(), 0600);
  EXPECT_FALSE(Has(Requests(), "sneaky"));

  // Garbage and an oversized request get an error; the interface goes on.
  const std::string bad_client = R"(
import socket, struct, sys
def ask(payload):
    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
    try: s.sendall(payload)
    except OSError: pass
    data = b''
    while True:
        try: chunk = s.recv(65536)
        except ConnectionResetError: break
        if not chunk: break
        data += chunk
    return data[5:].decode()
print(ask(b'\x00\x00\x00\x05Jhello'))
print(ask(struct.pack('>I', 2 << 20) + b'J' + b' ' * (2 << 20)))
)";
  raw = RunProgram({"python3", "-c", bad_client, socket}, Env());
  EXPECT_EQ(raw.out,
            "{\"error\":\"bad request: not JSON\",\"ok\":false,\"version\":5}\n"
            "{\"error\":\"request too large\",\"ok\":false,\"version\":5}\n")
      << raw.err;
  r = Ruvo({"send", "5551234567", "still", "alive"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(terminal_->WaitForText(":  still alive", seconds(10))) << terminal_->Screen();

  // Quitting removes the socket; a stale file in its place is replaced by
  // the next run.
  ASSERT_NO_FATAL_FAILURE(Quit());
  EXPECT_FALSE(std::filesystem::exists(socket));
  const RunResult made =
      RunProgram({"python3", "-c",
                  "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])", socket},
                 Env());
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(std::filesystem::exists(socket));
  // With the stale file and no interface, the subcommands work alone.
  r = Ruvo({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("2 conversations", 0), 0u) << r.out;
  ASSERT_TRUE(StartInterface());
  r = Ruvo({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"conversations\":2,", 0), 0u) << r.out;
  Quit();
}

// The top-level leaf pages of a database written by one transaction (each
// with more than one element; the empty root of the new file is not one),
// in key order. Conversations with a few records are kept inline there.
std::vector<uint64_t> TopLevelLeaves(const std::string& file, uint32_t page_size) {
  namespace fmt = kvstore::format;
  std::vector<std::pair<std::string, uint64_t>> leaves;
  const auto* data = reinterpret_cast<const std::byte*>(file.data());
  for (uint64_t id = 2; id < file.size() / page_size; ++id) {
    fmt::Bytes page(data + id * page_size, page_size);
    const fmt::PageHeader h = fmt::ReadPageHeader(page);
    fmt::Element first;
    if (h.id != id || h.flags != fmt::kLeafPage || h.count < 2) continue;
    if (!fmt::ReadLeafElement(page, 0, &first) || first.key.size() == 8) continue;  // records
    leaves.emplace_back(std::string(first.key), id);
  }
  std::sort(leaves.begin(), leaves.end());
  std::vector<uint64_t> ids;
  ids.reserve(leaves.size());
  for (const auto& leaf : leaves) ids.push_back(leaf.second);
  return ids;
}

// One changed byte: element 1 of leaf page `id` points outside its page.
std::string BreakElement(std::string file, uint64_t id, uint32_t page_size) {
  namespace fmt = kvstore::format;
  file[id * page_size + fmt::kPageHeaderSize + fmt::kElementSize + 7] = '\x7f';
  return file;
}

// A damaged page at the start, the middle and the end of a file of 3,000
// conversations: export, status and the interface still give every other
// conversation, say which page is damaged, and the commands exit with 3.
TEST_F(ScriptingTest, DamagedPagesArePassedOverAndNamedByExportStatusAndTheInterface) {
  constexpr int kConversations = 3000;
  {
    auto store = server::OpenMessageStore(Db());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)
                    ->db()
                    .Update([](kvstore::Tx& tx) -> Status {
                      for (int i = 0; i < kConversations; ++i) {
                        const std::string number = "555" + std::to_string(1000000 + i);
                        auto b = tx.CreateBucket(number);
                        if (!b.ok()) return b.error();
                        for (uint64_t seq : {1, 2}) {
                          const std::string record = server::EncodeMessage(
                              {number, "m" + std::to_string(seq), 0,
                               1700000000000 + int64_t{i} * 10 + static_cast<int64_t>(seq), "",
                               seq == 2});
                          if (Status s = (*b)->Put(server::RecordKey(seq), record); !s.ok()) {
                            return s;
                          }
                        }
                        if (Status s = (*b)->SetSequence(2); !s.ok()) return s;
                      }
                      return OkStatus();
                    })
                    .ok());
  }
  const std::string pristine = ReadFile(Db());
  const uint32_t page_size = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  const std::vector<uint64_t> leaves = TopLevelLeaves(pristine, page_size);
  ASSERT_GE(leaves.size(), 10u);
  for (uint64_t id : {leaves.front(), leaves[leaves.size() / 2], leaves.back()}) {
    SCOPED_TRACE("page " + std::to_string(id));
    WriteFile(Db(), BreakElement(pristine, id, page_size));
    std::filesystem::remove(Db() + ".index");
    const std::string named = "page " + std::to_string(id) + ": element outside its page";

    RunResult r = Ruvo({"export"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 * (kConversations - 1));
    EXPECT_EQ(r.err.rfind("Error: conversation list: " + named, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    r = Ruvo({"status"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out.rfind("2999 conversations, 0 unread, newest from 555", 0), 0u) << r.out;
    EXPECT_TRUE(Has(r.err, named)) << r.err;
  }
  // The interface on the last of them: the list goes on past the damage
  // and the status line names the page; through it, export says the same.
  ASSERT_TRUE(StartInterface());
  const std::string named = "page " + std::to_string(leaves.back()) + ": element outside its page";
  EXPECT_TRUE(terminal_->WaitForText(named, seconds(10))) << terminal_->Screen();
  RunResult r = Ruvo({"export"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 * (kConversations - 1));
  EXPECT_TRUE(Has(r.err, named)) << r.err;
  Quit();
}

// The commands that only read never make, grow or initialise a database:
// a missing or empty file is an empty history and stays as it was.
TEST_F(ScriptingTest, ReadOnlyCommandsLeaveAMissingOrEmptyDatabaseAlone) {
  const std::vector<std::vector<std::string>> commands = {
      {"export"}, {"export", "--format", "csv"}, {"status"}, {"status", "--json"}, {"logs"}};
  WriteFile(Db(), "");
  struct stat before {};
  ASSERT_EQ(::stat(Db().c_str(), &before), 0);
  for (const auto& command : commands) {
    const RunResult empty = Ruvo(command);
    EXPECT_EQ(empty.status, 0) << command[0] << ": " << empty.err;
    struct stat after {};
    ASSERT_EQ(::stat(Db().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0) << command[0];
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << command[0];
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << command[0];
  }
  EXPECT_EQ(Ruvo({"status"}).out, "0 conversations, 0 unread\n");
  EXPECT_EQ(Ruvo({"export", "--format", "csv"}).out, "number,direction,time,text,e164,name\r\n");
  std::filesystem::remove(Db());
  for (const auto& command : commands) {
    EXPECT_EQ(Ruvo(command).status, 0) << command[0];
    EXPECT_FALSE(std::filesystem::exists(Db())) << command[0];
  }
  EXPECT_EQ(std::filesystem::directory_iterator(scratch_ / "db"),
            std::filesystem::directory_iterator());
}

// `ruvo search`: alone on the database (which it opens to read only, with
// its index beside it) and through a running interface, which holds the
// database; grep's exit statuses. Each message comes out as export writes
// it, and a contact's name finds the contact's conversation.
TEST_F(ScriptingTest, SearchAloneAndBesideARunningInterface) {
  const std::string book = scratch_ / "book.vcf";
  WriteFile(book, "BEGIN:VCARD\nVERSION:3.0\nFN:Zoë Müller\nTEL:+447700900123\nEND:VCARD\n");
  WriteConfig("contacts = [\"" + book + "\"]\n");
  {
    auto store = server::OpenMessageStore(Db());
    ASSERT_TRUE(store.ok());
    const struct {
      const char* from;
      const char* text;
      int64_t at;
      bool sent;
    } messages[] = {
        {"+15551234567", "Meet at the Café?", 1700000001000, false},
        {"5551234567", "see\nyou at the CAFE", 1700000003000, true},
        {"+447700900123", "Hauptstraße 5, cafe upstairs", 1700000002000, false},
        {"+447700900123", "nothing here", 1700000004000, false},
    };
    for (const auto& m : messages) {
      ASSERT_TRUE(
          (*store)->RecordMessage(m.sent, m.from, m.text, server::TimeFromMillis(m.at)).ok());
    }
  }
  RunResult r = Ruvo({"search", "cafe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "5551234567  sent  2023-11-14T22:13:23.000+00:00  see you at the CAFE  +15551234567  -\n"
      "+447700900123  received  2023-11-14T22:13:22.000+00:00  Hauptstraße 5, cafe upstairs  "
      "+447700900123  Zoë Müller\n"
      "+15551234567  received  2023-11-14T22:13:21.000+00:00  Meet at the Café?  +15551234567  "
      "-\n");
  r = Ruvo({"search", "--json", "--number", "+15551234567", "\"see you\"", "café"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"number\":\"5551234567\",\"direction\":\"sent\",\"time\":\"2023-11-14T22:13:23.000+"
            "00:00\",\"text\":\"see\\nyou at the CAFE\",\"e164\":\"+15551234567\",\"name\":\"\"}\n");
  // The JSON line of a message is the line export writes for it.
  const RunResult exported = Ruvo({"export", "+447700900123"});
  r = Ruvo({"search", "--json", "upstairs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(exported.out, r.out)) << exported.out << r.out;
  // The contact's name (folded like texts) and the number find all of the
  // conversation; with another word, the messages of it that hold that.
  for (const char* who : {"zoe", "MULLER", "+4477009"}) {
    r = Ruvo({"search", who});
    EXPECT_EQ(r.status, 0) << who << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << who << r.out;
  }
  r = Ruvo({"search", "zoe", "nothing"});
  EXPECT_EQ(r.out.find("+447700900123  received  2023-11-14T22:13:24.000+00:00  nothing here"), 0u)
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  r = Ruvo({"search", "STRASSE"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "Hauptstraße")) << r.out;
  r = Ruvo({"search", "zebra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  r = Ruvo({"search"});
  EXPECT_EQ(r.status, 1);  // a command-line error: the term is required
  EXPECT_TRUE(std::filesystem::exists(Db() + ".search"));

  // With the interface holding the database it answers, and sees a push.
  StartPeer({"--reply", "success"});
  ASSERT_TRUE(StartInterface());
  ASSERT_EQ(Push("+15559876543", "fresh cafe news"), 0);
  ASSERT_TRUE(terminal_->WaitForText("Received message from +15559876543", seconds(10)))
      << terminal_->Screen();
  r = Ruvo({"search", "--json", "cafe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("{\"number\":\"+15559876543\",\"direction\":\"received\""), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
  r = Ruvo({"search", "zoe"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  r = Ruvo({"search", "zebra"});
  EXPECT_EQ(r.status, 1) << r.err;
  Quit();
}

// A search killed while it writes the index leaves a file that the next
// search finishes: its results are whole.
TEST_F(ScriptingTest, SearchKilledWhileWritingItsIndex) {
  constexpr int kMessages = 200000;
  {
    auto store = server::OpenMessageStore(Db());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)
                    ->db()
                    .Update([](kvstore::Tx& tx) -> Status {
                      for (int i = 0; i < kMessages; ++i) {
                        server::MessageRecord m;
                        m.from = "+1555000" + std::to_string(1000 + i % 50);
                        m.text = "message " + std::to_string(i) + (i % 1000 == 7 ? " needle" : "");
                        m.received_stamp = 1700000000000 + i;
                        auto bucket = tx.CreateBucketIfNotExists(server::NormalizeNumber(m.from));
                        if (!bucket.ok()) return bucket.error();
                        auto seq = (*bucket)->NextSequence();
                        if (!seq.ok()) return seq.error();
                        Status put =
                            (*bucket)->Put(server::RecordKey(*seq), server::EncodeMessage(m));
                        if (!put.ok()) return put;
                      }
                      return OkStatus();
                    })
                    .ok());
  }
  for (const int delay_ms : {30, 120, 400}) {
    std::filesystem::remove(Db() + ".search");
    Child search = Child::Start(InNamespace(ns_, RuvoArgs({"search", "needle"})), Env(),
                                scratch_ / "out", scratch_ / "err");
    ASSERT_GT(search.pid(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(search.pid(), SIGKILL);
    search.Wait(seconds(5));
    // Indexing 200,000 messages under the sanitizers on a busy machine can
    // take longer than a command's usual limit.
    const RunResult r =
        RunProgram(InNamespace(ns_, RuvoArgs({"search", "needle"})), Env(), seconds(120));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kMessages / 1000) << delay_ms;
    // Newest first.
    EXPECT_LT(r.out.find("message 199007 needle"), r.out.find('\n')) << r.out.substr(0, 200);
  }
}

}  // namespace
}  // namespace ruvo::testing

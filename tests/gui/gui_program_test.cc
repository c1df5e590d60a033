// The built program in a real terminal: ruvo runs in a tmux window inside a
// network namespace that the test creates (loopback only), with the RestSMS
// test peer on that namespace's loopback playing the phone. Keys go in with
// send-keys; the screen comes back with capture-pane (-e for colours).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr int kPeerPort = 18090;
constexpr int kListenPort = 19192;

// Quotes `s` for the shell.
std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One namespace, one tmux server, one peer; everything removed at the end.
class Terminal {
 public:
  Terminal() {
    const char* build = std::getenv("RUVO_BUILD_DIR");
    if (build != nullptr) build_ = build;
    char tmpl[] = "/tmp/ruvo-gui-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ns_ = "ruvogui" + std::to_string(getpid());
    socket_ = (dir_ / "tmux.sock").string();
  }
  ~Terminal() {
    Run(Tmux("kill-server") + " 2>/dev/null");
    StopPeer();
    Run("ip netns del " + ns_ + " 2>/dev/null");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Why the test cannot run here, or "".
  std::string Unavailable() const {
    if (geteuid() != 0) return "needs root for a network namespace";
    if (build_.empty()) return "RUVO_BUILD_DIR is not set";
    if (!fs::exists(build_ / "ruvo") || !fs::exists(build_ / "restsms-peer")) {
      return "ruvo or restsms-peer not built";
    }
    if (Run("command -v tmux >/dev/null 2>&1") != 0) return "tmux is not installed";
    return "";
  }

  // Loopback for HTTP, and a veth pair with private test addresses, both
  // ends inside, so that the advertisement has an interface to speak on.
  bool MakeNamespace() {
    const std::string in = "ip netns exec " + ns_ + " ";
    const std::string net = "10.231." + std::to_string(getpid() % 250 + 1) + ".";
    return Run("ip netns add " + ns_) == 0 && Run(in + "ip link set lo up") == 0 &&
           Run(in + "ip link add rg0 type veth peer name rg1") == 0 &&
           Run(in + "ip addr add " + net + "1/24 dev rg0") == 0 &&
           Run(in + "ip addr add " + net + "2/24 dev rg1") == 0 &&
           Run(in + "ip link set rg0 up") == 0 && Run(in + "ip link set rg1 up") == 0;
  }

  // The phone: answers sends as `reply` says and records each request.
  void StartPeer(const std::string& reply_args) {
    StopPeer();
    const std::string pid_file = (dir_ / "peer.pid").string();
    Run("ip netns exec " + ns_ + " " + Sh((build_ / "restsms-peer").string()) +
        " --listen 127.0.0.1:" + std::to_string(kPeerPort) + " --record " +
        Sh((dir_ / "requests").string()) + " " + reply_args + " >" + Sh((dir_ / "peer.log").string()) +
        " 2>&1 & echo $! >" + Sh(pid_file));
    peer_pid_ = std::atoi(ReadFile(pid_file).c_str());
    // Wait until it listens.
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline &&
           Run("ip netns exec " + ns_ + " sh -c " +
               Sh("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kPeerPort)) +
               " 2>/dev/null") != 0 &&
           Run("ip netns exec " + ns_ + " bash -c " +
               Sh("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kPeerPort)) + " 2>/dev/null") != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void StopPeer() {
    if (peer_pid_ > 0) {
      kill(peer_pid_, SIGTERM);
      peer_pid_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // A push from the phone to ruvo's listener; returns the peer's status.
  int Push(const std::string& from, const std::string& text) {
    return Run("ip netns exec " + ns_ + " " + Sh((build_ / "restsms-peer").string()) +
               " --listen none --push-to 127.0.0.1:" + std::to_string(kListenPort) +
               " --push-from " + Sh(from) + " --push-text " + Sh(text) + " >/dev/null 2>&1");
  }
  std::string Requests() { return ReadFile(dir_ / "requests"); }

  // Starts ruvo in a 100 x 40 window; the pane stays after it ends and shows
  // its exit status.
  bool StartRuvo() {
    const std::string home = (dir_ / "home").string();
    fs::create_directories(home);
    const std::string ruvo =
        Sh((build_ / "ruvo").string()) + " --restSmsUrl http://127.0.0.1:" +
        std::to_string(kPeerPort) + "/send --listen 127.0.0.1:" + std::to_string(kListenPort) +
        " --dbPath " + Sh((dir_ / "db" / "ruvo.db").string()) + " 2>" +
        Sh((dir_ / "stderr").string());
    const std::string script = "export HOME=" + Sh(home) + " XDG_CACHE_HOME=" + Sh(home) +
                               " XDG_CONFIG_HOME=" + Sh(home) + " COLORTERM=truecolor; " + ruvo +
                               "; echo \"EXIT:$?\"; sleep 600";
    const bool started = Run("ip netns exec " + ns_ + " " + Tmux("-f /dev/null new-session -d -x 100 -y 40 " +
                                                        Sh("sh -c " + Sh(script)))) == 0;
    return started && WaitFor([](const std::string& s) { return s.find(" Contacts ") != std::string::npos; });
  }
  void KillWindow() { Run(Tmux("kill-server") + " 2>/dev/null"); }

  void Keys(const std::string& keys) { Run(Tmux("send-keys " + keys)); }
  void Type(const std::string& text) { Run(Tmux("send-keys -l " + Sh(text))); }
  std::string Screen(bool escapes = false) {
    return Output(Tmux(std::string("capture-pane -p") + (escapes ? " -e" : "")));
  }
  std::string Row(int y, bool escapes = false) {
    std::istringstream in(Screen(escapes));
    std::string line;
    for (int i = 0; i <= y && std::getline(in, line); ++i) {
    }
    return line;
  }
  std::string Format(const std::string& format) {
    std::string out = Output(Tmux("display-message -p " + Sh(format)));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Polls the screen until `ok` holds, for at most 10 seconds.
  bool WaitFor(const std::function<bool(const std::string&)>& ok, bool escapes = false) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline) {
      if (ok(Screen(escapes))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return false;
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  bool WaitForRow(int y, const std::function<bool(const std::string&)>& ok) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline) {
      if (ok(Row(y))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return false;
  }

 private:
  std::string Tmux(const std::string& args) const { return "tmux -S " + Sh(socket_) + " " + args; }

  fs::path build_;
  fs::path dir_;
  std::string ns_;
  std::string socket_;
  int peer_pid_ = 0;
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The first line of `screen` that holds `part`.
std::string LineWith(const std::string& screen, const std::string& part) {
  std::string line;
  for (std::istringstream in(screen); std::getline(in, line);) {
    if (Has(line, part)) return line;
  }
  return "";
}

class GuiProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = t_.Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(t_.MakeNamespace());
    t_.StartPeer("--reply success");
    ASSERT_TRUE(t_.StartRuvo()) << t_.Screen();
  }
  Terminal t_;
};

TEST_F(GuiProgramTest, SendReceiveQuitAndRestart) {
  // An empty database: nothing listed, nothing shown.
  EXPECT_TRUE(Has(t_.Row(1), "Tel:")) << t_.Screen();
  const std::string title = t_.Format("#{pane_title}");

  // Tab on the empty list goes to the number; letters are refused.
  t_.Keys("Tab");
  t_.Type("55a5b 1+2");
  ASSERT_TRUE(t_.WaitForRow(1, [](const std::string& r) { return Has(r, "Tel: 55512"); }))
      << t_.Screen();
  t_.Keys("Enter");  // a new conversation, the list's first entry
  ASSERT_TRUE(t_.WaitForRow(2, [](const std::string& r) { return Has(r, "55512"); })) << t_.Screen();

  // Tab to the list, Tab to the text; send.
  t_.Keys("Tab Tab");
  t_.Type("hello there");
  t_.Keys("Enter");
  ASSERT_TRUE(t_.WaitForText(":  hello there")) << t_.Screen();
  EXPECT_TRUE(Has(t_.Requests(), "hello there")) << t_.Requests();
  EXPECT_TRUE(Has(t_.Requests(), "55512"));
  // The field is emptied (tmux drops the trailing blanks of a row).
  EXPECT_TRUE(t_.WaitForRow(39, [](const std::string& r) {
    return r.size() >= 5 && r.compare(r.size() - 5, 5, "Text:") == 0;
  })) << t_.Row(39);
  // The new line is the selected last row: inverted, violet behind it.
  EXPECT_TRUE(Has(LineWith(t_.Screen(true), "hello there"), "48;2;238;130;238"));

  // A failing phone: the error on the status line, the text kept.
  t_.StartPeer("--reply failure --message 'no credit'");
  t_.Type("second try");
  t_.Keys("Enter");
  ASSERT_TRUE(t_.WaitForRow(0, [](const std::string& r) { return Has(r, "no credit"); })) << t_.Screen();
  EXPECT_TRUE(Has(t_.Row(39), "Text: second try"));
  t_.Keys("C-u");

  // Pushes: from the number on show, from a new number, from another known one.
  ASSERT_EQ(t_.Push("55512", "pushed to the open one"), 0);
  ASSERT_TRUE(t_.WaitForText(":  pushed to the open one")) << t_.Screen();
  // No longer selected, the own line is violet text, as a 24-bit colour.
  EXPECT_TRUE(Has(LineWith(t_.Screen(true), "hello there"), "38;2;238;130;238"))
      << LineWith(t_.Screen(true), "hello there");
  EXPECT_TRUE(t_.WaitForRow(0, [](const std::string& r) {
    return Has(r, "Received message from 55512") || Has(r, "received message from 55512");
  })) << t_.Screen();
  ASSERT_EQ(t_.Push("+15557777", "from a stranger"), 0);
  ASSERT_TRUE(t_.WaitForRow(3, [](const std::string& r) { return Has(r, "+15557777"); })) << t_.Screen();
  ASSERT_EQ(t_.Push("+15557777", "again"), 0);
  EXPECT_FALSE(Has(t_.Screen(), "from a stranger"));  // not the conversation on show

  // The popup: Tab to the number, Tab to the list, Right to the table, Enter.
  t_.Keys("Tab Tab Right Enter");
  ASSERT_TRUE(t_.WaitForText(" Message from ")) << t_.Screen();
  t_.Keys("Escape");
  ASSERT_TRUE(t_.WaitFor([](const std::string& s) { return !Has(s, " Message from "); })) << t_.Screen();

  // Ctrl-C: exit status 0 and the terminal given back.
  t_.Keys("C-c");
  ASSERT_TRUE(t_.WaitForText("EXIT:0")) << t_.Screen();
  EXPECT_EQ(t_.Format("#{alternate_on}#{mouse_any_flag}#{cursor_flag}"), "001");
  EXPECT_EQ(t_.Format("#{pane_title}"), title);

  // A restart shows the stored conversations.
  t_.KillWindow();
  ASSERT_TRUE(t_.StartRuvo()) << t_.Screen();
  EXPECT_TRUE(Has(t_.Row(2), "55512")) << t_.Screen();
  EXPECT_TRUE(Has(t_.Row(3), "+15557777"));
  EXPECT_TRUE(Has(t_.Row(1), "Tel: 55512"));
  EXPECT_TRUE(Has(t_.Screen(), "hello there"));
  EXPECT_TRUE(Has(t_.Screen(), "pushed to the open one"));
  t_.Keys("C-c");
  EXPECT_TRUE(t_.WaitForText("EXIT:0")) << t_.Screen();
}

TEST_F(GuiProgramTest, HostilePushLeavesTheTerminalAlone) {
  const std::string before = t_.Format("#{pane_title}|#{mouse_any_flag}|#{cursor_flag}|#{keypad_flag}");
  // Title, mouse reporting, colours, cursor hiding, screen clearing, a
  // bidirectional override and C1 controls.
  const std::string hostile =
      "A\x1b]2;pwned\x07" "B\x1b[?1000h\x1b[41mC\x1b[?25l\x1b[2J\r\nD\xe2\x80\xae" "E\xc2\x9b" "31mF";
  ASSERT_EQ(t_.Push("5550001", hostile), 0);
  ASSERT_TRUE(t_.WaitForText("Received message from 5550001")) << t_.Screen();
  const std::string screen = t_.Screen();
  EXPECT_TRUE(Has(screen, "\xef\xbf\xbd")) << screen;  // drawn as replacements
  EXPECT_EQ(t_.Format("#{pane_title}|#{mouse_any_flag}|#{cursor_flag}|#{keypad_flag}"), before);
  // No red background anywhere: the bracket text is there, the colour is not.
  EXPECT_FALSE(std::regex_search(t_.Screen(true), std::regex("\x1b\\[([0-9;]*;)?41(;[0-9;]*)?m")));
  t_.Keys("C-c");
  EXPECT_TRUE(t_.WaitForText("EXIT:0")) << t_.Screen();
}

}  // namespace

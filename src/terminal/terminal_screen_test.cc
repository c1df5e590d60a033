// The real-terminal screen, driven through a pseudo-terminal.
#include "terminal/terminal_screen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "terminal/restore.h"

namespace ruvo::terminal {
namespace {

class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ok_ = openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0;
  }
  ~Pty() {
    if (!ok_) return;
    close(master_);
    close(slave_);
  }
  // False where the system offers no pseudo-terminals.
  bool ok() const { return ok_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  // Everything the program has written so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  termios Mode() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  bool ok_ = false;
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

TEST(TerminalScreenTest, RawModeKeysOutputAndRestore) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const termios before = pty.Mode();
  TerminalScreen screen(pty.slave(), pty.slave());
  ASSERT_TRUE(screen.Init().ok());

  const termios raw = pty.Mode();
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
  const std::string init = pty.Drain();
  EXPECT_NE(init.find("\x1b[?1049h"), std::string::npos);  // alternate screen
  EXPECT_NE(init.find("\x1b[?1000l"), std::string::npos);  // no mouse reports
  EXPECT_NE(init.find("\x1b[?2004h"), std::string::npos);  // bracketed paste
  EXPECT_NE(init.find("\x1b[?1004h"), std::string::npos);  // focus reports
  EXPECT_EQ(screen.GetSize(), (Size{80, 24}));

  // A paste holding a line break and what would be keys comes out whole.
  pty.Type("\x1b[Aq\x1b[200~one\rtwo\x1b[B\x03\x1b[201~\x1b[O\x03");
  for (const KeyEvent& want :
       {KeyEvent::Named(Key::kUp), KeyEvent::Char('q'), KeyEvent::Paste("one\rtwo\x1b[B\x03"),
        KeyEvent::Named(Key::kFocusOut), KeyEvent::Named(Key::kCtrlC, kModCtrl)}) {
    const auto e = screen.PollEvent();
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->type, Event::Type::kKey);
    EXPECT_EQ(e->key, want) << KeyName(e->key);
  }

  screen.Show();  // the first frame draws everything
  EXPECT_NE(pty.Drain().find("\x1b[2J"), std::string::npos);
  screen.SetContent(3, 2, U'é', {}, Style{});
  screen.Show();
  EXPECT_EQ(pty.Drain(), "\x1b[3;4H\xc3\xa9");

  winsize ws{};
  ws.ws_row = 30;
  ws.ws_col = 100;
  ASSERT_EQ(ioctl(pty.master(), TIOCSWINSZ, &ws), 0);
  raise(SIGWINCH);
  const auto e = screen.PollEvent();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, Event::Type::kResize);
  EXPECT_EQ(screen.GetSize(), (Size{100, 30}));

  screen.Fini();
  EXPECT_TRUE(SameMode(pty.Mode(), before));
  const std::string fini = pty.Drain();
  EXPECT_NE(fini.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(fini.find("\x1b[?2004l"), std::string::npos);
  EXPECT_NE(fini.find("\x1b[?1004l"), std::string::npos);
  EXPECT_FALSE(screen.PollEvent().has_value());
}

TEST(TerminalScreenTest, NotifyAndBellGoStraightToTheTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  TerminalScreen screen(pty.slave(), pty.slave());
  screen.Notify("before", "Init");  // not taken over yet: nothing written
  ASSERT_TRUE(screen.Init().ok());
  (void)pty.Drain();
  screen.Notify("Jane", "hi\x1b");
  screen.Bell();
  EXPECT_EQ(pty.Drain(), "\x1b]777;notify;Jane;hi\xEF\xBF\xBD\x1b\\\a");
  // The clipboard's text travels in base64: a BEL in it cannot end the
  // sequence.
  screen.SetClipboard("h\xc3\xa9\a");
  screen.SetClipboard("");
  EXPECT_EQ(pty.Drain(), "\x1b]52;c;aMOpBw==\a\x1b]52;c;\a");
  screen.Fini();
}

TEST(TerminalScreenTest, ChildProgramGetsTheTerminalAndGivesItBack) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const termios before = pty.Mode();
  TerminalScreen screen(pty.slave(), pty.slave());
  ASSERT_TRUE(screen.Init().ok());
  screen.Show();
  (void)pty.Drain();

  // The program finds the terminal as it was before Init() and writes to it.
  const std::string check =
      std::string("stty -a | grep -q ' icanon' && stty -a | grep -q ' echo' && printf child; ") +
      "exit 3";
  Result<int> status = screen.RunChild({"sh", "-c", check});
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 3);
  const std::string out = pty.Drain();
  const size_t left = out.find("\x1b[?1049l");
  const size_t child = out.find("child");
  const size_t back = out.find("\x1b[?1049h", left);
  ASSERT_NE(left, std::string::npos);
  ASSERT_NE(child, std::string::npos) << out;
  ASSERT_NE(back, std::string::npos);
  EXPECT_LT(left, child);
  EXPECT_LT(child, back);

  // Raw again, keys read again, and the next frame draws everything.
  EXPECT_EQ(pty.Mode().c_lflag & (ECHO | ICANON | ISIG), 0u);
  pty.Type("x");
  const auto e = screen.PollEvent();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->key, KeyEvent::Char('x'));
  screen.Show();
  EXPECT_NE(pty.Drain().find("\x1b[2J"), std::string::npos);

  Result<int> missing = screen.RunChild({"/nonexistent/editor", "file"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot run /nonexistent/editor: No such file or directory");
  EXPECT_EQ(pty.Mode().c_lflag & (ECHO | ICANON | ISIG), 0u);

  screen.Fini();
  EXPECT_TRUE(SameMode(pty.Mode(), before));
}

TEST(TerminalScreenTest, RestoreTerminalIsIdempotentAndFiniAfterItIsHarmless) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const termios before = pty.Mode();
  TerminalScreen screen(pty.slave(), pty.slave());
  ASSERT_TRUE(screen.Init().ok());
  pty.Drain();
  RestoreTerminal();
  EXPECT_TRUE(SameMode(pty.Mode(), before));
  const std::string reset = pty.Drain();
  EXPECT_NE(reset.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(reset.find("\x1b[?2004l"), std::string::npos);
  EXPECT_NE(reset.find("\x1b[?1004l"), std::string::npos);
  RestoreTerminal();
  EXPECT_EQ(pty.Drain(), "");
  screen.Fini();
  EXPECT_EQ(pty.Drain(), "");
  EXPECT_TRUE(SameMode(pty.Mode(), before));
}

TEST(TerminalScreenTest, FatalSignalRestoresTheTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const termios before = pty.Mode();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TerminalScreen screen(pty.slave(), pty.slave());
    if (!screen.Init().ok()) _exit(3);
    abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(SameMode(pty.Mode(), before));
  const std::string out = pty.Drain();
  EXPECT_EQ(out.rfind("\x1b[?1049l"), out.size() - 8) << "the reset is the last thing written";
  EXPECT_NE(out.rfind("\x1b[?2004l"), std::string::npos);
  EXPECT_GT(out.rfind("\x1b[?1004l"), out.rfind("\x1b[?1004h"));
}

TEST(TerminalScreenTest, InitFailsOnSomethingThatIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TerminalScreen screen(fds[0], fds[1]);
  const Status s = screen.Init();
  EXPECT_FALSE(s.ok());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace ruvo::terminal

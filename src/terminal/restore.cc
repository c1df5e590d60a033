#include "terminal/restore.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "terminal/restore_internal.h"

namespace ruvo::terminal {
namespace {

// What puts the screen back: bracketed paste and focus reporting off,
// default colours, visible cursor, the normal screen.
constexpr char kResetSequence[] = "\x1b[?2004l\x1b[?1004l\x1b[0m\x1b[?25h\x1b[?1049l";

// Written once before g_active is set and read only while it is set, so a
// signal handler sees complete values.
int g_fd = -1;
termios g_saved{};
std::atomic<bool> g_active{false};
std::atomic<int> g_wake_fd{-1};

// Synchronous faults and aborts: the process is going down, whatever
// handler comes after ours.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Signals that end the process only with their default action; a handler
// of the program's own may keep it running, so then the screen stays.
constexpr int kEndingSignals[] = {SIGQUIT, SIGHUP, SIGTERM, SIGINT};

struct sigaction g_previous[NSIG];
struct sigaction g_previous_winch;
bool g_installed = false;

bool IsFatal(int sig) {
  for (int s : kFatalSignals) {
    if (s == sig) return true;
  }
  return false;
}

void OnSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& previous = g_previous[sig];
  const bool previous_default = !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_DFL;
  if (IsFatal(sig) || previous_default) RestoreTerminal();
  errno = saved_errno;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler == SIG_DFL) {
    // Let the default action end the process.
    sigaction(sig, &previous, nullptr);
    raise(sig);
    return;
  }
  previous.sa_handler(sig);
}

void OnWinch(int) {
  const int saved_errno = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char w = 'w';
    [[maybe_unused]] ssize_t n = write(fd, &w, 1);
  }
  errno = saved_errno;
}

void Install(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, &g_previous[sig]);
}

}  // namespace

void RestoreTerminal() noexcept {
  if (!g_active.exchange(false)) return;
  const char* p = kResetSequence;
  size_t left = sizeof(kResetSequence) - 1;
  while (left > 0) {
    const ssize_t n = write(g_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  tcsetattr(g_fd, TCSANOW, &g_saved);
}

namespace internal {

void ActivateRestore(int fd, const termios& saved, int wake_fd) {
  g_fd = fd;
  g_saved = saved;
  g_wake_fd.store(wake_fd);
  g_active.store(true);
  if (g_installed) return;
  for (int sig : kFatalSignals) Install(sig);
  for (int sig : kEndingSignals) Install(sig);
  struct sigaction sa {};
  sa.sa_handler = OnWinch;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGWINCH, &sa, &g_previous_winch);
  g_installed = true;
}

void DeactivateRestore() {
  g_active.store(false);
  g_wake_fd.store(-1);
  if (!g_installed) return;
  // Put back what was there before, unless the program has installed a
  // handler of its own since.
  auto put_back = [](int sig) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnSignal) {
      sigaction(sig, &g_previous[sig], nullptr);
    }
  };
  for (int sig : kFatalSignals) put_back(sig);
  for (int sig : kEndingSignals) put_back(sig);
  struct sigaction current {};
  sigaction(SIGWINCH, nullptr, &current);
  if (current.sa_handler == OnWinch) sigaction(SIGWINCH, &g_previous_winch, nullptr);
  g_installed = false;
}

}  // namespace internal
}  // namespace ruvo::terminal

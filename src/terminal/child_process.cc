/*
 * Starts a program with posix_spawnp, passing its arguments as given, and blocks until the program
 * ends, then turns the wait status into one integer. A scoped guard ignores SIGINT and SIGQUIT in
 * this process from just before the spawn until the function returns. The spawn attributes reset
 * SIGINT, SIGQUIT and SIGPIPE to their defaults in the child and clear its signal mask. A terminal
 * descriptor, when given, replaces the child's stdin and stdout.
 */
#include "terminal/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

extern char** environ;

namespace ruvo::terminal {
namespace {

// Puts SIGINT and SIGQUIT back as they were when it goes out of scope.
class IgnoreInterrupts {
 public:
  // Stores the previous dispositions so the destructor restores exactly those, whatever they were.
  IgnoreInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~IgnoreInterrupts() {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

}  // namespace

Result<int> RunAndWait(const std::vector<std::string>& argv, int tty_fd) {
  if (argv.empty() || argv[0].empty()) return Error("cannot run: no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes char* const[]; the pointers stay valid because argv outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (tty_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, tty_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, tty_fd, STDOUT_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  // Ignored dispositions survive exec, so without this the child would start with SIGINT and
  // SIGQUIT ignored by the guard below.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The guard is created before the spawn and is destroyed on every return path, including the
  // error returns.
  IgnoreInterrupts ignore;
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp reports its failure as a return value, not through errno.
  if (err != 0) return Error(Sprintf("cannot run %s: %s", argv[0], std::strerror(err)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(Sprintf("cannot run %s: %s", argv[0], std::strerror(errno)));
  }
  // For example, a child killed by SIGTERM (15) yields 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace ruvo::terminal

// Test support: running programs for program-level tests. Every program runs
// with an explicit environment (nothing of the test's own leaks in except the
// sanitizer settings), optionally inside a network namespace, with standard
// output and standard error collected in files of a scratch directory.
//
// Not thread-safe: use one object from one thread. A Child left running is
// stopped (SIGTERM, then SIGKILL) when it is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ruvo::testing {

using Clock = std::chrono::steady_clock;

// Polls `done` every `step` until it returns true or `limit` has passed;
// returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(50));

// A scratch directory removed with all it holds at destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "ruvo-e2e");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A private home for one program run: a scratch directory holding the cache
// and configuration directories that ProgramEnv points XDG_CACHE_HOME and
// XDG_CONFIG_HOME at.
class HomeDir : public ScratchDir {
 public:
  explicit HomeDir(const std::string& prefix = "ruvo-home");
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

// A program in the build directory ($RUVO_BUILD_DIR, else ".").
std::string BuildProgram(const std::string& name);

// The environment of a program under test: a private home (HOME, and
// XDG_CACHE_HOME and XDG_CONFIG_HOME as `home`/cache and `home`/config), a
// plain PATH, LANG=C.UTF-8, the sanitizer options and TZ of the test run, and
// `extra` ("NAME=value" entries; one replaces a default of the same name).
std::vector<std::string> ProgramEnv(const std::string& home,
                                    const std::vector<std::string>& extra = {});

// argv prefixed so that it runs inside the named network namespace.
std::vector<std::string> InNamespace(const std::string& ns, std::vector<std::string> argv);

// A program started in the background.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // Starts argv[0] (looked up in PATH when it has no slash) with `env`;
  // standard output and error go to the two files, standard input is
  // /dev/null. Returns a Child whose pid() is -1 when the start failed.
  static Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& out_path, const std::string& err_path);

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `limit` for the end; the exit status, or -1 when the program
  // was killed by a signal or is still running.
  int Wait(std::chrono::milliseconds limit);
  // SIGTERM, up to two seconds for the end, then SIGKILL; the exit status as
  // for Wait.
  int Stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when killed or timed out
  bool timed_out = false;
  std::chrono::milliseconds elapsed{0};  // from the start to the end or the kill
};

// Runs a program to its end (killed after `limit`) and collects its output.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// Resident set size of a running process in KiB (0 when unknown).
long RssKiB(pid_t pid);

}  // namespace ruvo::testing

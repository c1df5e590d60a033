/*
 * Helpers for program-level tests: scratch directories, environments, and background programs
 * started with fork and execve. A Child holds a pid and caches the exit status. Only running()
 * reaps the process, and Wait and Stop both rely on it. RunProgram combines Start, Wait and Stop,
 * then reads the output files before its scratch directory is removed.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ruvo::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (done()) return true;
    // Checks once more after the deadline, so a condition that became true during the last sleep
    // still counts. With a 100 ms limit and a 50 ms step, it polls at about 0, 50 and 100 ms.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, which is why it gets the writable buffer of pattern.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

HomeDir::HomeDir(const std::string& prefix) : ScratchDir(prefix) {
  std::filesystem::create_directories(*this / "cache");
  std::filesystem::create_directories(*this / "config");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string BuildProgram(const std::string& name) {
  const char* dir = std::getenv("RUVO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

std::vector<std::string> ProgramEnv(const std::string& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",  "HOME=" + home, "XDG_CACHE_HOME=" + home + "/cache",
      "XDG_CONFIG_HOME=" + home + "/config", "LANG=C.UTF-8",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  for (const std::string& entry : extra) {
    // The name keeps its '=', so "HOME=/x" replaces only the entry starting with "HOME=" and
    // leaves, for example, "HOMEDIR=" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

std::vector<std::string> InNamespace(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

// The members start at their defaults (pid_ -1), so the assignment stops nothing.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A live child being overwritten is stopped first, so no process is left without an owner.
    if (pid_ > 0) Stop();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    // Clearing the source's pid keeps its destructor from stopping the moved process.
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) Stop();
}

Child Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& out_path, const std::string& err_path) {
  Child child;
  // Local copies give the mutable, null-terminated char* arrays that execve needs. They stay alive
  // until the exec.
  std::vector<std::string> argv_store = argv;
  std::vector<std::string> env_store = env;
  std::vector<char*> args;
  args.reserve(argv_store.size() + 1);
  for (std::string& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program is looked up with the test's PATH before the exec, so that
  // the child does nothing but dup2 and exec after fork.
  std::string program = argv_store.at(0);
  // Without a match in these directories the name stays bare, execve fails, and the child exits
  // with 127.
  if (program.find('/') == std::string::npos) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      if (::access((dir + program).c_str(), X_OK) == 0) {
        program = dir + program;
        break;
      }
    }
  }
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) return child;
  // The child puts itself in its own process group (setpgid), so kill(-pid) also reaches programs
  // it starts, such as the one that "ip netns exec" runs.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  // A failed fork returns -1, which pid() then reports as a failed start.
  child.pid_ = pid;
  return child;
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int wstatus = 0;
  const pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
  if (got == pid_) {
    reaped_ = true;
    // A process ended by a signal is stored as -1.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return false;
  }
  // A waitpid error counts as not running but leaves reaped_ false, so Wait reports -1.
  return got == 0;
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  WaitUntil([&] { return !running(); }, limit, std::chrono::milliseconds(20));
  return reaped_ ? status_ : -1;
}

int Child::Stop() {
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    // Wait also returns -1 for a signal death, so running() decides whether the process is really
    // still alive.
    if (Wait(std::chrono::seconds(2)) < 0 && running()) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
  const int status = reaped_ ? status_ : -1;
  // After this, the destructor and later Stop calls do nothing, and they return -1.
  pid_ = -1;
  return status;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit) {
  ScratchDir scratch("ruvo-run");
  RunResult result;
  const auto start = Clock::now();
  Child child = Child::Start(argv, env, scratch / "out", scratch / "err");
  // On a failed start, the result keeps status -1 and empty output.
  if (child.pid() <= 0) return result;
  result.status = child.Wait(limit);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (child.running()) {
    result.timed_out = true;
    ::kill(-child.pid(), SIGKILL);
    ::kill(child.pid(), SIGKILL);
  }
  // Reaps the process before its files are read, so they hold everything it wrote.
  child.Stop();
  result.out = ReadFile(scratch / "out");
  result.err = ReadFile(scratch / "err");
  return result;
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS:     1234 kB" gives 1234: strtol skips the spaces and stops at " kB".
    // If the process is gone, the file does not open and the result is 0.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace ruvo::testing

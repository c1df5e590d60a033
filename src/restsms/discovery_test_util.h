// Test support for the discovery tests: peers that advertise themselves
// inside a test namespace.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/writer.h"
#include "logfilter/logger.h"
#include "mdns/responder.h"
#include "mdns/testing_netns.h"
#include "restsms/test_util.h"

// Declared here so that Child can copy the test process's own environment into the child's.
extern char** environ;

namespace ruvo::restsms::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Reads the whole file into a string; a missing or unreadable file yields an empty string, since
// the stream then supplies no characters.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Relies on the shell's `command -v`, which exits 0 only when it can resolve the name.
inline bool HaveProgram(const char* name) {
  return ruvo::testing::Shell(std::string("command -v ") + name) == 0;
}

// A child process started with fork and exec, its output in files. Ended
// with SIGTERM (then SIGKILL) when the object goes away.
class Child {
 public:
  // The child gets the parent's environment with `extra_env` appended after it, and a PATH search
  // for `argv[0]` through execvpe.
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
        const fs::path& out, const fs::path& err) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args, envp;
    // These pointers point into the strings in the by-value `argv` and local `env`, which stay
    // alive until exec has copied them.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors from reaching the exec'd program; the copies that dup2
    // makes on 0–2 do not carry the flag, so only stdin, stdout and stderr survive.
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(null_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      execvpe(args[0], args.data(), envp.data());
      // Reached only when exec fails; _exit skips the parent's exit handlers in the forked copy,
      // and Wait then reports 127.
      _exit(127);
    }
    close(out_fd);
    close(err_fd);
    close(null_fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Waits up to `limit` for the exit; the exit status, or -1 if still running.
  int Wait(Clock::duration limit) {
    // pid_ is -1 before a start or after a failed fork, and 0 once reaped; both return the stored
    // status.
    if (pid_ <= 0) return status_;
    auto until = Clock::now() + limit;
    while (true) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = 0;
        // Example: exit(0) gives 0, and death by SIGTERM (15) gives 128 + 15 = 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (Clock::now() >= until) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // The child gets three seconds to end on SIGTERM before SIGKILL is sent.
    if (Wait(seconds(3)) == -1) {
      kill(pid_, SIGKILL);
      Wait(seconds(3));
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Advertises `instance` of _http._tcp from inside namespace `ns`.
inline std::unique_ptr<mdns::Responder> AdvertiseIn(const std::string& ns,
                                                    const std::string& instance, int port,
                                                    const std::string& host_name) {
  std::unique_ptr<mdns::Responder> responder;
  // An ASSERT failure leaves only this lambda, so the caller then receives a null responder.
  ruvo::testing::RunIn(ns, [&] {
    auto r = mdns::Responder::Register(
        {.instance = instance, .service = "_http._tcp", .port = port, .host_name = host_name});
    ASSERT_TRUE(r.ok()) << r.error().message();
    responder = std::move(*r);
  });
  return responder;
}

}  // namespace ruvo::restsms::testing

// Runs the restsms-peer program: its send endpoint against the send client,
// and its pushes against the receive endpoint.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/format.h"
#include "restsms/incoming.h"
#include "restsms/phone_client.h"

namespace ruvo::restsms_peer {
namespace {

namespace fs = std::filesystem;

// Without RUVO_BUILD_DIR, the binary is looked for in the working directory.
std::string PeerBinary() {
  const char* dir = std::getenv("RUVO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/restsms-peer";
}

// args is taken by value so the child can hand execv non-const pointers into its own copy.
pid_t Spawn(std::vector<std::string> args) {
  args.insert(args.begin(), PeerBinary());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A peer killed by a signal, rather than one that exited, reports −1, so the tests' checks for 0
  // fail.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PeerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is keyed by the test process id, so runs in parallel processes do not share
    // port or record files.
    dir_ = fs::temp_directory_path() / Sprintf("restsms-peer-test-%d", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The port the peer wrote, once it is listening.
  int WaitForPort() {
    // Polls for up to 200 × 50 ms, or ten seconds. The peer writes the port file only after
    // blocking its stop signals, so once it appears a SIGTERM reaches sigwait and gives exit
    // status 0 instead of killing the process.
    for (int i = 0; i < 200; ++i) {
      const std::string text = ReadFile(dir_ / "port");
      // The trailing newline shows the write is complete, so a half-written number is never
      // parsed.
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  fs::path dir_;
};

TEST_F(PeerProgramTest, ServesRecordsAndAnswersAsTold) {
  const pid_t pid =
      Spawn({"--listen", "127.0.0.1:0", "--port-file", (dir_ / "port").string(), "--record",
             (dir_ / "requests.jsonl").string(), "--reply", "failure", "--message", "no SIM"});
  const int port = WaitForPort();
  ASSERT_GT(port, 0);
  // The token holds a space and the message non-ASCII text, to show that the record holds them
  // decoded.
  auto sender = restsms::MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", port), "t0k en");
  const Status sent = sender->SendMessage("5551234567", "hi é");
  ::kill(pid, SIGTERM);
  // The peer must stop cleanly on SIGTERM, after the single request has finished.
  EXPECT_EQ(WaitExit(pid), 0);
  // The client reports the "message" from the failure reply, and the text shows it made no retry.
  EXPECT_EQ(sent.error().message(), "Send failed to send, no retries: no SIM");

  std::ifstream lines(dir_ / "requests.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  const auto request = nlohmann::json::parse(line);
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/send");
  // The client sent the number given as 5551234567 with the +1 prefix.
  EXPECT_EQ(request["query"]["phoneno"], "+15551234567");
  EXPECT_EQ(request["query"]["message"], "hi é");
  EXPECT_EQ(request["query"]["token"], "t0k en");
  EXPECT_EQ(request["headers"]["Cache-Control"], "no-cache");
  EXPECT_EQ(request["body"], "");
  // Exactly one line: a retry would have added a second request.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(PeerProgramTest, RefusesWhenToldTo) {
  const pid_t pid = Spawn(
      {"--listen", "127.0.0.1:0", "--reply", "refuse", "--port-file", (dir_ / "port").string()});
  // The port file holds 0, because with refuse nothing binds and the port comes from --listen
  // itself. The peer may already have exited by the time of the kill, which still gives status 0.
  WaitForPort();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
}

TEST_F(PeerProgramTest, PushesRecordsToTheListener) {
  std::mutex mu;
  std::vector<restsms::ProcessedPush> pushed;
  restsms::PushEvents pushes;
  // The listener may call this from its own threads, so additions to pushed are locked.
  restsms::ProcessRawFunc store = [&](std::string_view raw) -> Result<restsms::ProcessedPush> {
    const auto record = nlohmann::json::parse(raw);
    restsms::ProcessedPush push{record["from"], record["text"],
                                std::chrono::system_clock::time_point(std::chrono::milliseconds(
                                    record["receivedStamp"].get<int64_t>()))};
    std::lock_guard lock(mu);
    pushed.push_back(push);
    return push;
  };
  auto listener = restsms::StartIncoming("127.0.0.1:0", store, pushes);
  ASSERT_TRUE(listener.ok()) << listener.error().message();

  const pid_t pid =
      Spawn({"--listen", "none", "--push-to", Sprintf("127.0.0.1:%d", (*listener)->port()),
             "--push-from", "+15559876543", "--push-text", "ping & pong", "--push-stamp",
             "1700000000123", "--push-count", "2", "--push-every", "0"});
  EXPECT_EQ(WaitExit(pid), 0);
  (*listener)->Stop();
  // Read without the lock: the listener has been stopped and the peer has exited.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].from, "+15559876543");
  EXPECT_EQ(pushed[1].text, "ping & pong");
  // The fixed stamp makes the time exact; without it each push would carry the current time.
  EXPECT_EQ(pushed[1].at.time_since_epoch(), std::chrono::milliseconds(1700000000123));
}

TEST_F(PeerProgramTest, RejectsBadOptions) {
  // Each case must fail through Fail with status 1. They cover an unknown reply kind, a bad number
  // of seconds, an unknown flag taking a value, and a flag with no value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--reply", "maybe"},
                                               {"--delay", "soon"},
                                               {"--bogus", "1"},
                                               {"--listen"}}) {
    EXPECT_EQ(WaitExit(Spawn(args)), 1) << args[0];
  }
}

}  // namespace
}  // namespace ruvo::restsms_peer

// The log pipeline in front of a real store whose disk stalls: a burst of
// logging from many threads never waits for the disk, starts no threads, and
// what the queue kept is stored in order.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/mutex.h"
#include "logfilter/log.h"
#include "logfilter/log_fan_out.h"
#include "logfilter/logger.h"
#include "server/message_store.h"
#include "server/test_util.h"

namespace ruvo::server {
namespace {

using logfilter::Log;
using std::chrono::milliseconds;
using testing::FileSwitches;
using testing::SwitchableOpener;
using testing::TempDir;

// The threads of this process.
int ThreadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Passes each batch on to the store and remembers what it was given.
class RecordingSink : public Writer {
 public:
  explicit RecordingSink(MessageStore& store) : store_(store) {}
  Result<size_t> Write(std::string_view bytes) override { return store_.Write(bytes); }
  Status WriteBatch(std::span<const std::string> lines) EXCLUDES(mu_) override {
    Status stored = store_.WriteBatch(lines);
    MutexLock lock(mu_);
    if (stored.ok()) stored_.insert(stored_.end(), lines.begin(), lines.end());
    return stored;
  }
  std::vector<std::string> stored() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stored_;
  }

 private:
  MessageStore& store_;
  Mutex mu_;
  std::vector<std::string> stored_ GUARDED_BY(mu_);
};

// The message of a stored line, without its date and time.
std::string Message(const std::string& line) { return line.substr(line.find(' ', 11) + 1); }

TEST(LogPipelineTest, ABurstFromEightThreadsNeverWaitsForAStalledDisk) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;  // 10,000 lines
  constexpr int kInfoEvery = 10;    // 1,000 Info lines, the rest Trace

  TempDir dir;
  auto switches = std::make_shared<FileSwitches>();
  auto opened = OpenMessageStore(dir.File("ruvo.db"), SwitchableOpener(switches));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  MessageStore& store = **opened;
  auto sink = std::make_shared<RecordingSink>(store);
  auto status_lines = std::make_shared<logfilter::StatusLines>(12);  // nobody reads it
  auto fan_out = logfilter::MakeLogFanOut(sink, status_lines);
  logfilter::StdFilterReset();
  logfilter::SetDefaultLevel(logfilter::Level::kTrace);
  std::shared_ptr<Writer> previous = logfilter::SetOutput(fan_out);

  // The writer is inside a commit that cannot finish.
  switches->hold_syncs = true;
  Log("Info: before the burst");
  while (switches->held_syncs == 0) std::this_thread::sleep_for(milliseconds(1));
  const int threads_before = ThreadCount();

  std::vector<std::thread> loggers;
  loggers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % kInfoEvery == 0) {
          Log("Info: thread %d line %d", t, i);
        } else {
          Log("Trace: thread %d line %d", t, i);
        }
      }
    });
  }
  // Every logging thread finishes while the disk still stalls.
  for (std::thread& logger : loggers) logger.join();
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_EQ(switches->held_syncs.load(), 1);

  const uint64_t dropped = uint64_t{kThreads} * kPerThread - logfilter::kDefaultQueueLines;
  EXPECT_EQ(fan_out->dropped(), dropped);
  switches->hold_syncs = false;
  fan_out->Stop(milliseconds::max());
  logfilter::SetOutput(previous);
  logfilter::StdFilterReset();

  // Stored: the first line, the queue's 4096 lines (every Info line and the
  // newest Trace lines), then the notice; each thread's lines in its order.
  const std::vector<std::string> stored = sink->stored();
  ASSERT_EQ(stored.size(), 1 + logfilter::kDefaultQueueLines + 1);
  EXPECT_EQ(Message(stored.front()), "Info: before the burst\n");
  EXPECT_EQ(Message(stored.back()),
            "Error: log queue full: " + std::to_string(dropped) + " lines dropped\n");
  std::map<int, int> last_line;
  int info = 0;
  for (size_t k = 1; k + 1 < stored.size(); ++k) {
    char level[16];
    int t = -1;
    int i = -1;
    ASSERT_EQ(
        std::sscanf(Message(stored[k]).c_str(), "%15[A-Za-z]: thread %d line %d", level, &t, &i), 3)
        << stored[k];
    if (std::string(level) == "Info") ++info;
    const auto seen = last_line.find(t);
    if (seen != last_line.end()) {
      EXPECT_LT(seen->second, i) << "thread " << t;
    }
    last_line[t] = i;
  }
  EXPECT_EQ(info, kThreads * kPerThread / kInfoEvery);

  // The window holds the newest 1101 of them, as when each line was written
  // on its own.
  const std::vector<std::string> window(stored.end() - (kLogRetention + 1), stored.end());
  EXPECT_EQ(store.LogMessages(), window);
  EXPECT_TRUE(store.db().Check().ok());
}

}  // namespace
}  // namespace ruvo::server

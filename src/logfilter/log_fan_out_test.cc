#include "logfilter/log_fan_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "logfilter/log.h"
#include "logfilter/logger.h"

namespace ruvo::logfilter {
namespace {

using std::chrono::milliseconds;

// A sink that records each batch and can be held shut (a stalled disk) or
// made to fail.
class Sink : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::string one(bytes);
    if (Status s = WriteBatch(std::span<const std::string>(&one, 1)); !s.ok()) return s.error();
    return bytes.size();
  }
  Status WriteBatch(std::span<const std::string> chunks) EXCLUDES(mu_) override {
    MutexLock lock(mu_);
    ++entered_;
    changed_.NotifyAll();
    while (held_) changed_.Wait(mu_);
    if (fail_) return Error("disk full");
    lines_.insert(lines_.end(), chunks.begin(), chunks.end());
    ++batches_;
    return OkStatus();
  }

  void Hold(bool held) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_ = held;
    changed_.NotifyAll();
  }
  void Fail() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fail_ = true;
  }
  // Waits until the writer has entered WriteBatch `n` times.
  void AwaitEntered(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (entered_ < n) changed_.Wait(mu_);
  }
  std::vector<std::string> lines() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lines_;
  }
  int batches() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return batches_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  bool held_ GUARDED_BY(mu_) = false;
  bool fail_ GUARDED_BY(mu_) = false;
  int entered_ GUARDED_BY(mu_) = 0;
  int batches_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

std::vector<std::string> Drain(StatusLines& channel) {
  std::vector<std::string> got;
  while (std::optional<StatusLine> line = channel.TryReceive()) got.push_back(std::move(line->text));
  return got;
}

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  return lines;
}

// The sink gets every line in order, in fewer batches than lines while it is
// slow; the status channel, which nobody reads here, keeps the newest 12.
TEST(LogFanOutTest, StoresInOrderAndKeepsTheNewestStatusLines) {
  auto sink = std::make_shared<Sink>();
  auto channel = std::make_shared<StatusLines>(12);
  auto fan_out = MakeLogFanOut(sink, channel);
  sink->Hold(true);
  for (const std::string& line : Numbered(1, 100)) {
    auto n = fan_out->WriteLine(Level::kInfo, line);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, line.size());
  }
  sink->Hold(false);
  ASSERT_TRUE(fan_out->Flush(milliseconds::max()));
  EXPECT_EQ(sink->lines(), Numbered(1, 100));
  EXPECT_LE(sink->batches(), 2);
  EXPECT_EQ(Drain(*channel), Numbered(89, 100));
  EXPECT_EQ(fan_out->dropped(), 0u);
}

// A failing sink loses its lines, but neither the caller nor the status line
// notices any difference.
TEST(LogFanOutTest, AFailingSinkStillFeedsTheStatusLine) {
  auto sink = std::make_shared<Sink>();
  sink->Fail();
  auto channel = std::make_shared<StatusLines>(12);
  auto fan_out = MakeLogFanOut(sink, channel);
  ASSERT_TRUE(fan_out->Write("x\n").ok());
  ASSERT_TRUE(fan_out->Flush(milliseconds::max()));
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_EQ(Drain(*channel), std::vector<std::string>{"x\n"});
}

class FanOutThroughTheLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StdFilterReset();
    SetDefaultLevel(Level::kTrace);
  }
  void TearDown() override {
    SetOutput(previous_);
    StdFilterReset();
  }
  void Install(const std::shared_ptr<LogFanOut>& fan_out) { previous_ = SetOutput(fan_out); }

  // The messages of the lines, without the date and time.
  static std::vector<std::string> Messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const std::string& line : lines) out.push_back(line.substr(line.find(' ', 11) + 1));
    return out;
  }

  std::shared_ptr<Writer> previous_;
};

// With the sink stalled and room for four lines: the oldest line below Info
// goes first; a low line that finds only Info and above waiting is itself
// dropped; with no low line waiting the oldest line goes. Once the sink
// moves again the drops are said in one line.
TEST_F(FanOutThroughTheLogTest, AFullQueueDropsLowLinesFirstAndSaysSoOnce) {
  auto sink = std::make_shared<Sink>();
  auto fan_out = MakeLogFanOut(sink, nullptr, {.lines = 4, .bytes = 1 << 20});
  Install(fan_out);
  sink->Hold(true);
  Log("Info: taken by the writer");
  sink->AwaitEntered(1);
  for (const char* text : {"Trace: t1", "Info: i1", "Debug: t2", "Info: i2", "Info: i3", "Trace: t3",
                           "Info: i4", "Trace: t4", "Warning: i5"}) {
    Log("%s", text);
  }
  EXPECT_EQ(fan_out->dropped(), 5u);
  sink->Hold(false);
  ASSERT_TRUE(fan_out->Flush(milliseconds::max()));
  // The notice comes back through the queue after the batch it followed.
  fan_out->Stop(milliseconds::max());
  EXPECT_EQ(Messages(sink->lines()),
            (std::vector<std::string>{"Info: taken by the writer\n", "Info: i2\n", "Info: i3\n",
                                      "Info: i4\n", "Warning: i5\n",
                                      "Error: log queue full: 5 lines dropped\n"}));
}

TEST_F(FanOutThroughTheLogTest, TheByteLimitDropsToo) {
  auto sink = std::make_shared<Sink>();
  auto fan_out = MakeLogFanOut(sink, nullptr, {.lines = 100, .bytes = 100});
  Install(fan_out);
  sink->Hold(true);
  Log("Info: taken by the writer");
  sink->AwaitEntered(1);
  // Each line is about 40 bytes with its header: two fit in 100 bytes.
  for (const char* text : {"Info: first line", "Info: second line", "Info: third line"}) {
    Log("%s", text);
  }
  EXPECT_EQ(fan_out->dropped(), 1u);
  sink->Hold(false);
  fan_out->Stop(milliseconds::max());
  const std::vector<std::string> got = Messages(sink->lines());
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1], "Info: second line\n");
  EXPECT_EQ(got[2], "Info: third line\n");
}

// What was logged before Stop is stored by the time Stop returns; a stalled
// sink makes Flush give up at its time limit; after Stop lines are refused.
TEST(LogFanOutTest, StopStoresWhatWasQueuedThenRefuses) {
  auto sink = std::make_shared<Sink>();
  auto fan_out = MakeLogFanOut(sink, nullptr);
  sink->Hold(true);
  for (const std::string& line : Numbered(1, 50)) ASSERT_TRUE(fan_out->Write(line).ok());
  EXPECT_FALSE(fan_out->Flush(milliseconds(20)));
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(50));
    sink->Hold(false);
  });
  fan_out->Stop(milliseconds::max());
  release.join();
  EXPECT_EQ(sink->lines(), Numbered(1, 50));
  EXPECT_FALSE(fan_out->Write("late\n").ok());
  EXPECT_TRUE(fan_out->Flush(milliseconds(0)));
}

}  // namespace
}  // namespace ruvo::logfilter

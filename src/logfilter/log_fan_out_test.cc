#include "logfilter/log_fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ruvo::logfilter {
namespace {

class Sink : public Writer {
 public:
  explicit Sink(bool fail) : fail_(fail) {}
  Result<size_t> Write(std::string_view bytes) override {
    if (fail_) return Error("disk full");
    got += bytes;
    return bytes.size();
  }
  std::string got;

 private:
  bool fail_;
};

TEST(LogFanOutTest, DeliversToBothSinks) {
  auto sink = std::make_shared<Sink>(false);
  auto channel = std::make_shared<Channel<std::string>>(12);
  auto t = MakeLogFanOut(sink, channel);
  auto n = t->Write("line one\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 9u);
  EXPECT_EQ(sink->got, "line one\n");
  EXPECT_EQ(channel->Receive(), "line one\n");
}

TEST(LogFanOutTest, FullChannelDoesNotBlockTheWriter) {
  auto sink = std::make_shared<Sink>(false);
  auto channel = std::make_shared<Channel<std::string>>(12);
  auto t = MakeLogFanOut(sink, channel);
  // Nobody reads: 30 lines go into a channel with room for 12.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(t->Write(std::to_string(i) + "\n").ok());
  EXPECT_EQ(std::count(sink->got.begin(), sink->got.end(), '\n'), 30);
  // Every copy arrives once the reader catches up, in some order.
  std::vector<std::string> got;
  got.reserve(30);
  for (int i = 0; i < 30; ++i) got.push_back(*channel->Receive());
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  want.reserve(30);
  for (int i = 0; i < 30; ++i) want.push_back(std::to_string(i) + "\n");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(LogFanOutTest, SinkFailureIsReturnedAndTheCopyStillSent) {
  auto channel = std::make_shared<Channel<std::string>>(12);
  auto t = MakeLogFanOut(std::make_shared<Sink>(true), channel);
  auto n = t->Write("x\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "disk full");
  EXPECT_EQ(channel->Receive(), "x\n");
}

}  // namespace
}  // namespace ruvo::logfilter

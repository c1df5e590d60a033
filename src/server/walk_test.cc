// The streaming walk over the stored messages and the summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server.h"
#include "server/test_util.h"

namespace ruvo::server {
namespace {

using Visited = std::vector<std::string>;  // "key|text"

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = newServer(dir_.File("ruvo.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
  }
  void Record(bool sent, const std::string& from, const std::string& text, int64_t ms) {
    ASSERT_TRUE(store_->RecordMessage(sent, from, text, TimeFromMillis(ms)).ok());
  }
  // Walks to the end in steps of `limit`, optionally doing `between` after
  // each step.
  Visited WalkAll(size_t limit, const std::function<bool(std::string_view)>& want = {},
                  const std::function<void()>& between = {}) {
    Visited out;
    WalkPosition position;
    int steps = 0;
    while (!position.finished && steps++ < 1000) {
      Status s = store_->WalkMessages(position, limit, want,
                                      [&](std::string_view key, const message& m) {
                                        out.push_back(std::string(key) + "|" + m.Text);
                                      });
      EXPECT_TRUE(s.ok());
      if (between) between();
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<server> store_;
};

TEST_F(WalkTest, EveryRecordOnceInKeyThenStoredOrderWhateverTheStep) {
  Record(false, "+15550000002", "b1", 30);
  Record(true, "5550000001", "a1", 20);
  Record(false, "15550000001", "a2", 10);  // same conversation, older stamp: stored order
  Record(false, "+15550000002", "b2", 40);
  ASSERT_TRUE(store_->Write("a log line\n").ok());  // the log bucket gives nothing
  const Visited expected = {"5550000001|a1", "5550000001|a2", "5550000002|b1", "5550000002|b2"};
  for (size_t limit : {1, 2, 3, 100}) EXPECT_EQ(WalkAll(limit), expected) << limit;
  EXPECT_EQ(WalkAll(1, [](std::string_view k) { return k == "5550000002"; }),
            (Visited{"5550000002|b1", "5550000002|b2"}));
  EXPECT_TRUE(WalkAll(1, [](std::string_view) { return false; }).empty());
}

TEST_F(WalkTest, ChangesBetweenStepsAreFollowed) {
  Record(false, "5550000001", "a1", 1);
  Record(false, "5550000001", "a2", 2);
  Record(false, "5550000003", "c1", 3);
  bool added = false;
  bool deleted = false;
  const Visited seen = WalkAll(1, {}, [&] {
    if (!added) {  // after a1: a message for the open conversation, one for a new one
      Record(false, "5550000001", "a3", 4);
      Record(false, "5550000002", "b1", 5);
      added = true;
    } else if (!deleted) {  // a conversation removed under the walk
      ASSERT_TRUE(store_->Delete("5550000002").ok());
      deleted = true;
    }
  });
  EXPECT_EQ(seen, (Visited{"5550000001|a1", "5550000001|a2", "5550000001|a3", "5550000003|c1"}));
}

TEST_F(WalkTest, SummaryCountsListedConversationsAndFindsTheNewestReceived) {
  auto empty = store_->Summary();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->conversations, 0u);
  EXPECT_FALSE(empty->newest_received.has_value());

  Record(false, "5550000001", "old push", 100);
  Record(true, "5550000001", "my answer", 900);   // sent ones are not "received"
  Record(false, "+15550000002", "newest push", 500);
  Record(false, "5550000003", "late arrival, early stamp", 50);
  ASSERT_TRUE(store_->Write("log\n").ok());
  auto s = store_->Summary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->conversations, 3u);
  ASSERT_TRUE(s->newest_received.has_value());
  EXPECT_EQ(s->newest_received->From, "+15550000002");
  EXPECT_EQ(s->newest_received->ReceivedStamp, 500);
}

}  // namespace
}  // namespace ruvo::server

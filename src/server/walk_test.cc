// The streaming walk over the stored messages and the summary.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvstore/format.h"
#include "server/message_store.h"
#include "server/test_util.h"

namespace ruvo::server {
namespace {

using Visited = std::vector<std::string>;  // "key|text"

class WalkTest : public testing::StoreTest {
 protected:
  void Record(bool sent, const std::string& from, const std::string& text, int64_t ms) {
    ASSERT_TRUE(store_->RecordMessage(sent, from, text, TimeFromMillis(ms)).ok());
  }
  // Walks to the end in steps of `limit`, optionally doing `between` after
  // each step.
  Visited WalkAll(size_t limit, const std::function<bool(std::string_view)>& want = {},
                  const std::function<void()>& between = {},
                  std::vector<std::string>* damage = nullptr) {
    Visited out;
    WalkPosition position;
    int steps = 0;
    while (!position.finished && steps++ < 100000) {
      Status s = store_->WalkMessages(
          position, limit, want,
          [&](std::string_view key, const MessageRecord& m) {
            out.push_back(std::string(key) + "|" + m.text);
          },
          [&](const Damage& d) {
            if (damage != nullptr) damage->push_back(DamageText(d));
          });
      EXPECT_TRUE(s.ok());
      if (between) between();
    }
    return out;
  }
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
  Record(true, "5550000001", "my answer", 900);  // sent ones are not "received"
  Record(false, "+15550000002", "newest push", 500);
  Record(false, "5550000003", "late arrival, early stamp", 50);
  ASSERT_TRUE(store_->Write("log\n").ok());
  auto s = store_->Summary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->conversations, 3u);
  ASSERT_TRUE(s->newest_received.has_value());
  EXPECT_EQ(s->newest_received->from, "+15550000002");
  EXPECT_EQ(s->newest_received->received_stamp, 500);
}

// A damaged value does not end a conversation for the export or the
// summary, as it does not for the interface: later records still count.
TEST_F(WalkTest, DamagedValuesArePassedOverByTheWalkAndTheSummary) {
  ASSERT_TRUE(store_->db()
                  .Update([](kvstore::Tx& tx) -> Status {
                    auto b = tx.CreateBucketIfNotExists("5550000001");
                    if (!b.ok()) return b.error();
                    const std::vector<std::string> values = {
                        "#damaged", EncodeMessage({"5550000001", "a1", 0, 10, "", false}),
                        "#damaged", EncodeMessage({"5550000001", "a2", 0, 20, "", false}),
                        "#damaged"};
                    for (size_t i = 0; i < values.size(); ++i) {
                      if (Status s = (*b)->Put(RecordKey(i + 1), values[i]); !s.ok()) return s;
                    }
                    return OkStatus();
                  })
                  .ok());
  for (size_t limit : {1, 100}) {
    EXPECT_EQ(WalkAll(limit), (Visited{"5550000001|a1", "5550000001|a2"})) << limit;
  }
  auto s = store_->Summary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->conversations, 1u);
  ASSERT_TRUE(s->newest_received.has_value());
  EXPECT_EQ(s->newest_received->text, "a2");
}

// The list's heads come from the bucket ends, past values that are not
// records; a read bounded by a head's sequence leaves out later records.
TEST_F(WalkTest, HeadsReadTheEndsAndBoundedReadsStopAtTheSequence) {
  EXPECT_TRUE(store_->ConversationHeads().empty());
  Record(false, "+15550000001", "first", 300);
  Record(true, "5550000001", "answer", 900);
  Record(false, "5550000001", "late arrival, early stamp", 100);
  Record(false, "5550000002", "only", 500);
  ASSERT_TRUE(store_->Write("log\n").ok());
  // Damaged values at both ends of a third conversation, and a bucket of
  // nothing but damaged values.
  ASSERT_TRUE(store_->db()
                  .Update([](kvstore::Tx& tx) -> Status {
                    auto b = tx.CreateBucketIfNotExists("5550000003");
                    if (!b.ok()) return b.error();
                    if (Status s = (*b)->Put(RecordKey(1), "#damaged"); !s.ok()) return s;
                    if (Status s =
                            (*b)->Put(RecordKey(2), EncodeMessage({"777", "mid", 0, 7, "", false}));
                        !s.ok()) {
                      return s;
                    }
                    if (Status s = (*b)->Put(RecordKey(3), "#damaged"); !s.ok()) return s;
                    auto junk = tx.CreateBucketIfNotExists("5550000004");
                    if (!junk.ok()) return junk.error();
                    return (*junk)->Put(RecordKey(1), "#damaged");
                  })
                  .ok());

  const std::vector<ConversationHead> heads = store_->ConversationHeads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].key, "5550000001");
  EXPECT_EQ(heads[0].from, "+15550000001");
  EXPECT_EQ(heads[0].newest, 100);  // the last stored, not the highest stamp
  EXPECT_EQ(heads[0].sequence, 3u);
  EXPECT_EQ(heads[1].key, "5550000002");
  EXPECT_EQ(heads[1].newest, 500);
  EXPECT_EQ(heads[2].key, "5550000003");
  EXPECT_EQ(heads[2].from, "777");
  EXPECT_EQ(heads[2].newest, 7);

  Record(false, "5550000001", "after the heads", 50);
  ConversationRead bounded = store_->ReadConversation("5550000001", heads[0].sequence);
  ASSERT_EQ(bounded.records.size(), 3u);
  EXPECT_EQ(bounded.records[0].text, "late arrival, early stamp");  // still sorted by stamp
  EXPECT_EQ(bounded.records[2].text, "answer");
  EXPECT_EQ(store_->ReadConversation("5550000001").records.size(), 4u);
  EXPECT_EQ(store_->ReadConversation("5550000003", 2).damaged, 1u);
}

// One unreadable entry in the list of conversations: the walk (in any
// step), the summary and the list all go on past it, and each reports it
// once with the page it lies on.
TEST_F(WalkTest, ADamagedPageOfTheListIsPassedOverAndNamedOnce) {
  constexpr int kCount = 200;
  ASSERT_TRUE(
      store_->db()
          .Update([](kvstore::Tx& tx) -> Status {
            for (int i = 0; i < kCount; ++i) {
              const std::string key = "555" + std::to_string(1000 + i);
              auto b = tx.CreateBucket(key);
              if (!b.ok()) return b.error();
              Status s = (*b)->Put(RecordKey(1), EncodeMessage({key, "m", 0, 1000 + i, "", false}));
              if (!s.ok()) return s;
            }
            return OkStatus();
          })
          .ok());
  const std::string path = store_->db().path();
  const uint32_t page_size = store_->db().page_size();
  ASSERT_TRUE(store_->Close().ok());
  // A leaf page of the list (the new file's empty root holds no entry), its
  // second entry pointed outside the page.
  std::string file;
  {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  namespace fmt = kvstore::format;
  uint64_t broken = 0;
  const auto* data = reinterpret_cast<const std::byte*>(file.data());
  for (uint64_t id = 2; id < file.size() / page_size && broken == 0; ++id) {
    const fmt::PageHeader h = fmt::ReadPageHeader(fmt::Bytes(data + id * page_size, page_size));
    if (h.id == id && h.flags == fmt::kLeafPage && h.count > 2) broken = id;
  }
  ASSERT_NE(broken, 0u);
  file[broken * page_size + fmt::kPageHeaderSize + fmt::kElementSize + 7] = '\x7f';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  auto reopened = OpenMessageStore(path);
  ASSERT_TRUE(reopened.ok());
  store_ = std::move(*reopened);

  const std::string named = "page " + std::to_string(broken) + ": element outside its page";
  for (size_t limit : {1, 7, 1000}) {
    std::vector<std::string> damage;
    EXPECT_EQ(WalkAll(limit, {}, {}, &damage).size(), static_cast<size_t>(kCount - 1)) << limit;
    ASSERT_EQ(damage.size(), 1u) << limit;
    EXPECT_EQ(damage[0].rfind("conversation list: " + named + " (after 555", 0), 0u) << damage[0];
  }
  std::vector<std::string> summarised;
  auto summary = store_->Summary([&](const Damage& d) { summarised.push_back(DamageText(d)); });
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->conversations, static_cast<uint64_t>(kCount - 1));
  ASSERT_EQ(summarised.size(), 1u);
  EXPECT_NE(summarised[0].find(named), std::string::npos);
  ConversationIndex index;
  std::vector<Damage> listed;
  EXPECT_EQ(store_->ConversationHeads(index, &listed).size(), static_cast<size_t>(kCount - 1));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(DamageText(listed[0]).find(named), std::string::npos);
}

}  // namespace
}  // namespace ruvo::server

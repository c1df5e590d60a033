/*
 * Tests the message store, which keeps each conversation in its own bucket of a key-value store,
 * named by the normalised sender number. Records are appended under 8-byte big-endian sequence
 * keys, and log lines share one "LOG" bucket. Raw pushes are decoded, dated, checked against
 * recent records for repeats, and then stored. Reads sort by stamp and count values they cannot
 * decode. Opening checks the parent directory, file modes, file format and a lock. The fixture
 * supplies `store_` and `dir_`, and several tests write through `db().Update` directly to plant
 * records that the public methods would not produce.
 */
#include "server/message_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/format.h"
#include "server/test_util.h"

namespace ruvo::server {
namespace {

using testing::TempDir;

// Per the table, a leading "+1" is dropped once, and an 11-character input without "+" loses its
// first character whatever it is: "25551234567" becomes "5551234567" and "abcdefghijk" becomes
// "bcdefghijk". Inputs with another "+" prefix, or of 12 characters, stay as given. A bare "+1"
// becomes "", which later fails as an empty bucket name.
TEST(NormalizeNumber, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"+15551234567", "5551234567"},
      {"15551234567", "5551234567"},
      {"25551234567", "5551234567"},
      {"5551234567", "5551234567"},
      {"+445551234567", "+445551234567"},
      {"+4455512345", "+4455512345"},  // 11 with "+"
      {"+1", ""},
      {"", ""},
      {"+1+15551234567", "+15551234567"},  // "+1" goes once
      {"+1LOG", "LOG"},
      {"abcdefghijk", "bcdefghijk"},
      {"555123456789", "555123456789"},
  };
  // The input is streamed into the failure message so a failing row can be found in the table.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeNumber(in), want) << in;
}

class MessageStoreTest : public testing::StoreTest {
 protected:
  // The raw pairs of bucket `name`, in key order.
  std::vector<std::pair<std::string, std::string>> Pairs(std::string_view name) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // A read-only transaction. A missing bucket ends the walk with an empty vector rather than an
    // error, so tests can check that nothing was written.
    Status s = store_->db().View([&](kvstore::Tx& tx) -> Status {
      auto b = tx.OpenBucket(name);
      if (!b.ok()) return b.error();
      if (*b == nullptr) return OkStatus();
      return (*b)->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
        // Nested buckets come back with no value; "<bucket>" keeps them visible in the list.
        pairs.emplace_back(k, v.value_or("<bucket>"));
        return OkStatus();
      });
    });
    EXPECT_TRUE(s.ok());
    return pairs;
  }
};

// The push spells the number "+15551234567" and the sent record spells it "15551234567". Both
// normalise to "5551234567", so there is one conversation, and each record keeps its own spelling
// in `from`. Only the push gets `sent` false.
TEST_F(MessageStoreTest, BothSpellingsOfANumberShareOneBucketAndKeepTheirFrom) {
  ASSERT_TRUE(
      store_->ProcessRaw(R"({"from":"+15551234567","text":"in","receivedStamp":1000})").ok());
  ASSERT_TRUE(store_->RecordMessage(true, "15551234567", "out", TimeFromMillis(2000)).ok());
  EXPECT_EQ(store_->GetConversations(), std::vector<std::string>{"5551234567"});
  const std::vector<MessageRecord> want = {
      {"+15551234567", "in", 0, 1000, "", false},
      {"15551234567", "out", 0, 2000, "", true},
  };
  EXPECT_EQ(store_->GetConversation("5551234567"), want);
}

// Many records in one transaction go where one at a time would, and a bad
// one leaves none of them.
TEST_F(MessageStoreTest, RecordMessagesAppendsAllOrNothing) {
  ASSERT_TRUE(store_->RecordMessage(false, "5551234567", "first", TimeFromMillis(1)).ok());
  const std::vector<MessageRecord> batch = {
      {"+15551234567", "in", 0, 2, "", false},
      {"777", "short", 0, 3, "", true},
      {"15551234567", "out", 0, 4, "", true},
  };
  // "777" normalises to its own bucket with its own sequence, so the "5551234567" bucket draws
  // keys 1, 2 and 3 and never 4.
  ASSERT_TRUE(store_->RecordMessages(batch).ok());
  const std::vector<MessageRecord> want = {
      {"5551234567", "first", 0, 1, "", false}, batch[0], batch[2]};
  EXPECT_EQ(store_->GetConversation("5551234567"), want);
  EXPECT_EQ(Pairs("5551234567").back().first, std::string("\0\0\0\0\0\0\0\x03", 8));
  EXPECT_EQ(store_->GetConversation("777"), std::vector<MessageRecord>{batch[1]});

  const std::vector<MessageRecord> bad = {{"888", "kept?", 0, 5, "", false},
                                          {"", "no number", 0, 6, "", false}};
  // The second record has an empty number, so the whole batch fails.
  EXPECT_EQ(store_->RecordMessages(bad).error().message(), "bucket name required");
  // The "888" record came first in the same transaction but was rolled back with it.
  EXPECT_TRUE(store_->GetConversation("888").empty());
}

// Big-endian keys make byte order match numeric order, so key 10 (0x0A) sorts after key 9.
// Little-endian or decimal text keys would not.
TEST_F(MessageStoreTest, RecordKeysAreBigEndianSequenceNumbersAndValuesTheStoredForm) {
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(store_->RecordMessage(false, "5551234567", "<&>", TimeFromMillis(i)).ok());
  }
  auto pairs = Pairs("5551234567");
  ASSERT_EQ(pairs.size(), 10u);
  EXPECT_EQ(pairs[0].first, std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(pairs[9].first, std::string("\0\0\0\0\0\0\0\x0A", 8));
  EXPECT_EQ(
      pairs[0].second,
      R"({"from":"5551234567","text":"\u003c\u0026\u003e","sentStamp":0,"receivedStamp":1,"sim":"","sent":false})");
  EXPECT_EQ(RecordKey(0x0102030405060708), "\x01\x02\x03\x04\x05\x06\x07\x08");
}

TEST_F(MessageStoreTest, ProcessRawDatesThePushAndDropsWhatIsNotStored) {
  struct Case {
    std::string body;
    int64_t stamp;
    UnixTime split;
  };
  // A missing receivedStamp dates the push at 0. A stamp of -1 ms splits with floored division
  // into second -1 plus 999,000,000 ns, not second 0 and a negative remainder.
  const Case cases[] = {
      {R"({"from":"a1","text":"t"})", 0, {0, 0}},
      {R"({"from":"a2","text":"t","receivedStamp":-1})", -1, {-1, 999'000'000}},
      {R"({"from":"a3","text":"t","receivedStamp":1700000000123,"sentStamp":99,"sim":"SIM2","sent":true})",
       1'700'000'000'123,
       {1'700'000'000, 123'000'000}},
  };
  for (const Case& c : cases) {
    Result<Received> r = store_->ProcessRaw(c.body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(MillisFromTime(r->at), c.stamp);
    EXPECT_EQ(SplitMillis(MillisFromTime(r->at)), c.split);
    EXPECT_EQ(r->text, "t");
    auto got = store_->GetConversation(r->from);
    ASSERT_EQ(got.size(), 1u) << c.body;
    // sentStamp, sim and sent from the push are not stored: the record always has 0, "" and false
    // for them.
    EXPECT_EQ(got[0], (MessageRecord{r->from, "t", 0, c.stamp, "", false}));
  }
}

TEST_F(MessageStoreTest, PushesThatFailStoreNothing) {
  struct Case {
    std::string body;
    std::string error;
  };
  // "null" and "{}" decode to an empty record, and "+1" normalises to "". All three reach the
  // store with an empty bucket name. Type errors in fields fail earlier, in decoding.
  const Case cases[] = {
      {"null", "bucket name required"},
      {"{}", "bucket name required"},
      {R"({"from":"+1","text":"x","receivedStamp":5})", "bucket name required"},
      {R"({"from":"555","receivedStamp":"1700000000000"})",
       R"(decode message: "receivedStamp" must be a signed 64-bit integer, not a string)"},
      {R"({"from":"555","receivedStamp":1.5})",
       R"(decode message: "receivedStamp" must be a signed 64-bit integer, not the number 1.5)"},
      {"", ""},  // an empty body (a GET) does not decode
  };
  for (const Case& c : cases) {
    Result<Received> r = store_->ProcessRaw(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // No case left a bucket behind, including the ones that failed only at storing.
  EXPECT_TRUE(store_->GetConversations().empty());
}

TEST_F(MessageStoreTest, GetConversationSortsByStampAndKeepsTheStoredOrderOfEqualStamps) {
  // A sent message stamped by the desktop between two pushes stamped by the
  // phone, and several records within one millisecond.
  const std::pair<int64_t, std::string> stored[] = {
      {300, "c"}, {100, "a"}, {200, "b1"}, {-5, "first"}, {200, "b2"}, {200, "b3"}, {200, "b4"},
  };
  // Stored out of stamp order. The four records at 200 share one millisecond, so only a stable
  // sort keeps b1 to b4 in key order.
  for (const auto& [stamp, text] : stored) {
    ASSERT_TRUE(store_->RecordMessage(false, "777", text, TimeFromMillis(stamp)).ok());
  }
  std::vector<std::string> texts;
  for (const MessageRecord& m : store_->GetConversation("777")) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "a", "b1", "b2", "b3", "b4", "c"}));
}

TEST_F(MessageStoreTest, ADamagedRecordIsSkippedCountedAndTheWalkGoesOn) {
  ASSERT_TRUE(store_->RecordMessage(false, "777", "one", TimeFromMillis(2)).ok());
  ASSERT_TRUE(store_->db()
                  .Update([](kvstore::Tx& tx) -> Status {
                    auto b = tx.OpenBucket("777");
                    if (!b.ok()) return b.error();
                    auto seq = (*b)->NextSequence();
                    if (!seq.ok()) return seq.error();
                    // A value that starts with '#' is not JSON, so it cannot decode as a record.
                    if (Status s = (*b)->Put(RecordKey(*seq), "#\"from\":\"777\",\"text\":\"two\"}");
                        !s.ok())
                      return s;
                    // A nested bucket inside a conversation also counts as damage, not as a
                    // record.
                    auto nested = (*b)->CreateBucket("nested");
                    return nested.ok() ? OkStatus() : Status(nested.error());
                  })
                  .ok());
  // "three" has stamp 1, so it sorts before "one" at stamp 2 even though it was stored after it.
  ASSERT_TRUE(store_->RecordMessage(false, "777", "three", TimeFromMillis(1)).ok());
  ConversationRead read = store_->ReadConversation("777");
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].text, "three");
  EXPECT_EQ(read.records[1].text, "one");
  EXPECT_EQ(read.damaged, 2u);  // the damaged value and the nested bucket
  EXPECT_TRUE(read.walk.ok());
  // GetConversation gives the same records and drops the damage count and walk status.
  EXPECT_EQ(store_->GetConversation("777"), read.records);
}

TEST_F(MessageStoreTest, ADamagedPageEndsTheWalkWithItsErrorAndKeepsWhatCameBefore) {
  // Enough records for several leaf pages; the last one lies only in the
  // bucket's last leaf (earlier copies of that leaf were written before it).
  constexpr int kRecords = 300;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(
        store_->RecordMessage(false, "777", Sprintf("record %d", i), TimeFromMillis(i)).ok());
  }
  // The page size is read before Close, because the database handle is not used after closing.
  const size_t page_size = store_->db().page_size();
  ASSERT_TRUE(store_->Close().ok());
  const std::string path = dir_.File("ruvo.db");
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string last = Sprintf("\"text\":\"record %d\"", kRecords - 1);
  const size_t at = bytes.find(last);
  ASSERT_NE(at, std::string::npos);
  // The text occurs only once in the file, so the page found holds the only copy of the last
  // record.
  ASSERT_EQ(bytes.find(last, at + 1), std::string::npos);
  // Integer division rounds the offset down to the start of its page. With a 4096-byte page and an
  // offset of 9000, this gives 8192.
  const size_t page = at / page_size * page_size;  // the id field that opens the page
  // Overwriting the first 8 bytes of the page with 0xff leaves an id that cannot match the page's
  // place in the file.
  for (size_t i = 0; i < 8; ++i) bytes[page + i] = '\xff';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  auto reopened = OpenMessageStore(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  ConversationRead read = (*reopened)->ReadConversation("777");
  ASSERT_FALSE(read.walk.ok());
  // The damaged page stops the walk with kCorrupt instead of being skipped like a bad value.
  EXPECT_EQ(read.walk.error().code(), ErrorCode::kCorrupt) << read.walk.error().message();
  EXPECT_GT(read.records.size(), 0u);
  EXPECT_LT(read.records.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(read.records.front().text, "record 0");
  // Records read before the bad page are kept in key order, and the page error is not added to
  // `damaged`.
  EXPECT_EQ(read.damaged, 0u);
}

TEST_F(MessageStoreTest, LogBucketAndMissingNamesGiveEmptyConversations) {
  EXPECT_TRUE(store_->GetConversations().empty());
  // Write adds a log line to the "LOG" bucket. That bucket is then listed as a conversation, but
  // it yields no message records.
  ASSERT_TRUE(store_->Write("2026/12/16 10:00:00 Error: x\n").ok());
  EXPECT_EQ(store_->GetConversations(), std::vector<std::string>{"LOG"});
  EXPECT_TRUE(store_->GetConversation("LOG").empty());
  EXPECT_TRUE(store_->GetConversation("nobody").empty());
  // The key is used as given: no normalisation on the way out.
  ASSERT_TRUE(store_->RecordMessage(false, "+15551234567", "x", TimeFromMillis(0)).ok());
  // Reads use the key as given, so only the normalised "5551234567" would find this record.
  EXPECT_TRUE(store_->GetConversation("+15551234567").empty());
}

TEST_F(MessageStoreTest, ANumberThatNormalisesToLogSharesTheLogBucket) {
  ASSERT_TRUE(store_->Write("line 1\n").ok());
  // "+1LOG" normalises to "LOG", so the record draws key 2 from the same sequence as the log lines
  // on each side of it.
  ASSERT_TRUE(store_->RecordMessage(false, "+1LOG", "hi", TimeFromMillis(0)).ok());
  ASSERT_TRUE(store_->Write("line 3\n").ok());
  auto pairs = Pairs("LOG");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1].first, RecordKey(2));
  EXPECT_EQ(pairs[1].second, EncodeMessage({"+1LOG", "hi", 0, 0, "", false}));
  EXPECT_EQ(pairs[2].first, RecordKey(3));
  // LogMessages counts every value in the bucket, including the message record.
  EXPECT_EQ(store_->LogMessages().size(), 3u);
}

TEST_F(MessageStoreTest, DeleteRemovesTheWholeConversationByAnySpelling) {
  ASSERT_TRUE(store_->RecordMessage(false, "+15551234567", "x", TimeFromMillis(0)).ok());
  ASSERT_TRUE(store_->RecordMessage(false, "999", "y", TimeFromMillis(0)).ok());
  // Delete normalises its argument, so any spelling removes the "5551234567" bucket.
  ASSERT_TRUE(store_->Delete("15551234567").ok());
  EXPECT_EQ(store_->GetConversations(), std::vector<std::string>{"999"});
  Status again = store_->Delete("+15551234567");
  ASSERT_FALSE(again.ok());
  // The bucket is already gone, so a second delete by another spelling fails instead of doing
  // nothing.
  EXPECT_EQ(again.error().message(), "bucket not found");
  // Check confirms the file is still consistent after a bucket is removed.
  EXPECT_TRUE(store_->db().Check().ok());
}

TEST_F(MessageStoreTest, RecordsSurviveCloseAndReopen) {
  ASSERT_TRUE(store_->RecordMessage(true, "123", "kept", TimeFromMillis(42)).ok());
  ASSERT_TRUE(store_->Close().ok());
  // After Close, writes through the same store fail.
  EXPECT_FALSE(store_->RecordMessage(true, "123", "late", TimeFromMillis(43)).ok());
  auto reopened = OpenMessageStore(dir_.File("ruvo.db"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ((*reopened)->GetConversation("123"),
            (std::vector<MessageRecord>{{"123", "kept", 0, 42, "", true}}));
}

TEST_F(MessageStoreTest, ConcurrentPushesAndLogLinesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread pushes to its own number and also writes log lines to the shared "LOG" bucket.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = R"({"from":"55500)" + std::to_string(t) +
                           R"(","text":"m","receivedStamp":)" + std::to_string(i) + "}";
        Result<Received> r = store_->ProcessRaw(body);
        EXPECT_TRUE(r.ok()) << r.error().message();
        auto n = store_->Write("line\n");
        EXPECT_TRUE(n.ok()) << n.error().message();
        // Each push is readable as soon as ProcessRaw returns, so the count after push i is i + 1.
        EXPECT_EQ(store_->GetConversation("55500" + std::to_string(t)).size(), size_t(i + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->LogMessages().size(), size_t(kThreads * kEach));
  // Four number buckets plus "LOG" make five conversations. 100 log lines show that no concurrent
  // write was lost.
  EXPECT_EQ(store_->GetConversations().size(), size_t(kThreads + 1));
}

// ---- Repeated pushes

// The body a phone pushes for one received SMS.
std::string PushBody(std::string_view from, std::string_view text, int64_t stamp,
                     std::string_view extra = "") {
  // Both strings go through AppendJsonString so quotes and escapes are valid JSON. `extra` is
  // inserted before the closing brace and so must begin with a comma.
  std::string body = "{\"from\":";
  AppendJsonString(body, from);
  body += ",\"text\":";
  AppendJsonString(body, text);
  body += ",\"receivedStamp\":" + std::to_string(stamp);
  body += extra;
  return body + "}";
}

TEST_F(MessageStoreTest, ARepeatedPushIsAnsweredLikeTheFirstAndStoredOnce) {
  const std::string body = PushBody("+15551234567", "see you <at> 5", 1'700'000'000'123);
  Result<Received> first = store_->ProcessRaw(body);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // `repeat` is false for the first push, which is stored.
  EXPECT_FALSE(first->repeat);
  const auto stored = Pairs("5551234567");
  ASSERT_EQ(stored.size(), 1u);
  // The fields a retry may change are not stored, so they do not matter.
  const std::string again[] = {body, PushBody("+15551234567", "see you <at> 5", 1'700'000'000'123,
                                              R"(,"sentStamp":7,"sim":"SIM2","sent":true)")};
  for (const std::string& push : again) {
    Result<Received> r = store_->ProcessRaw(push);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Each repeat returns the same sender, text and date as the first push, so both are answered
    // alike.
    EXPECT_TRUE(r->repeat) << push;
    EXPECT_EQ(r->from, first->from);
    EXPECT_EQ(r->text, first->text);
    EXPECT_EQ(r->at, first->at);
  }
  EXPECT_EQ(Pairs("5551234567"), stored);
  // No sequence number was drawn for the repeats.
  ASSERT_TRUE(store_->RecordMessage(true, "+15551234567", "ok", TimeFromMillis(1)).ok());
  // The repeats drew no sequence number, so the next record gets key 2 rather than 4.
  EXPECT_EQ(Pairs("5551234567").back().first, RecordKey(2));
}

TEST_F(MessageStoreTest, OnlyAReceivedCopyAmongTheNewestRecordsIsARepeat) {
  // Each case has a conversation of its own. `first` is stored, then
  // `between` records (received or sent, all different), then the push of
  // "same" at 1000 from the case's number.
  struct Case {
    std::string name;
    MessageRecord first;
    int between = 0;
    bool between_sent = false;
    bool repeat = false;
  };
  // For example, number(3) is "5550000013".
  const auto number = [](int i) { return "55500000" + std::to_string(10 + i); };
  // "+1" plus a number shares the bucket but differs in `from`, so it does not match. A "+44"
  // number stays unnormalised and goes to a bucket of its own, so the push's bucket holds nothing
  // to match. With 99 records after `first` it is the 100th newest and is found; with 100 or more
  // after it, it is not.
  const Case cases[] = {
      {"identical", {number(0), "same", 0, 1000, "", false}, 0, false, true},
      {"another stamp", {number(1), "same", 0, 1001, "", false}, 0, false, false},
      {"another text", {number(2), "Same", 0, 1000, "", false}, 0, false, false},
      {"another spelling of the sender",
       {"+1" + number(3), "same", 0, 1000, "", false},
       0,
       false,
       false},
      {"another sender", {"+44" + number(4), "same", 0, 1000, "", false}, 0, false, false},
      {"sent by the user", {number(5), "same", 0, 1000, "", true}, 0, false, false},
      {"99 received since", {number(6), "same", 0, 1000, "", false}, 99, false, true},
      {"99 sent since", {number(7), "same", 0, 1000, "", false}, 99, true, true},
      {"100 sent since", {number(8), "same", 0, 1000, "", false}, 100, true, false},
      {"150 received since", {number(9), "same", 0, 1000, "", false}, 150, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string from = number(static_cast<int>(i));
    ASSERT_TRUE(store_->db()
                    .Update([&](kvstore::Tx& tx) -> Status {
                      std::vector<MessageRecord> records = {c.first};
                      for (int k = 0; k < c.between; ++k) {
                        records.push_back(
                            {from, "other " + std::to_string(k), 0, 2000 + k, "", c.between_sent});
                      }
                      for (const MessageRecord& m : records) {
                        // Records go to the bucket of their own normalised number, as the store
                        // itself files them.
                        auto b = tx.CreateBucketIfNotExists(NormalizeNumber(m.from));
                        if (!b.ok()) return b.error();
                        auto seq = (*b)->NextSequence();
                        if (!seq.ok()) return seq.error();
                        if (Status put = (*b)->Put(RecordKey(*seq), EncodeMessage(m)); !put.ok())
                          return put;
                      }
                      return OkStatus();
                    })
                    .ok());
    const size_t before = Pairs(from).size();
    Result<Received> r = store_->ProcessRaw(PushBody(from, "same", 1000));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->repeat, c.repeat) << c.name;
    // A repeat adds nothing, and any other push adds exactly one record.
    EXPECT_EQ(Pairs(from).size(), before + (c.repeat ? 0 : 1)) << c.name;
  }
}

TEST_F(MessageStoreTest, RepeatsAreFoundPastValuesOfOtherForms) {
  // A record in another key order, and log lines, in the log bucket that a
  // number normalising to LOG shares.
  ASSERT_TRUE(store_->db()
                  .Update([](kvstore::Tx& tx) -> Status {
                    auto b = tx.CreateBucketIfNotExists("LOG");
                    if (!b.ok()) return b.error();
                    auto seq = (*b)->NextSequence();
                    if (!seq.ok()) return seq.error();
                    // Keys in another order and a key spelled "Text" still decode, because keys
                    // match without regard to case.
                    return (*b)->Put(
                        RecordKey(*seq),
                        R"({"sent":false,"receivedStamp":5,"Text":"hi","from":"+1LOG"})");
                  })
                  .ok());
  // A log line is not JSON. The search for repeats must step past it rather than stop there.
  ASSERT_TRUE(store_->Write("2026/12/16 10:00:00 Info: x\n").ok());
  Result<Received> r = store_->ProcessRaw(PushBody("+1LOG", "hi", 5));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->repeat);
  // The stamp differs, so this push is new and is stored.
  r = store_->ProcessRaw(PushBody("+1LOG", "hi", 6));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->repeat);
  // Another log line now lies between the stored push and the next one.
  ASSERT_TRUE(store_->Write("2026/12/16 10:00:01 Info: y\n").ok());
  r = store_->ProcessRaw(PushBody("+1LOG", "hi", 6));
  EXPECT_TRUE(r->repeat);
  // Four values: the planted record, two log lines and the one stored push.
  EXPECT_EQ(Pairs("LOG").size(), 4u);
}

// ---- Opening

TEST(NewServer, CreatesOneMissingDirectoryLevelAndTheFileWithOwnerOnlyModes) {
  TempDir dir;
  // A zero umask makes the modes checked below the ones the store asks for, not the ones the
  // process mask leaves.
  const mode_t old_mask = ::umask(0);
  auto s = OpenMessageStore(dir.File("cache/ruvo.db"));
  ::umask(old_mask);
  ASSERT_TRUE(s.ok()) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("cache").c_str(), &st), 0);
  // Both the created directory and the database file get owner-only modes.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir.File("cache/ruvo.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(NewServer, DirectoryFailures) {
  TempDir dir;
  std::ofstream(dir.File("plain")) << "x";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.File("missing/parent/ruvo.db"),
       "mkdir " + dir.File("missing/parent") + ": No such file or directory"},
      {dir.File("plain/ruvo.db"), dir.File("plain") + " must be a directory"},
      {dir.File("plain/x/ruvo.db"), "stat " + dir.File("plain/x") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    auto s = OpenMessageStore(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().message(), c.error);
  }
  // A symbolic link to a directory is a directory.
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  // stat follows the link, so a link to a directory is accepted as the parent.
  EXPECT_TRUE(OpenMessageStore(dir.File("link/ruvo.db")).ok());
}

TEST(NewServer, DamagedOrForeignFilesFailWithTheEnginesError) {
  TempDir dir;
  // A 100-byte file and a 20000-byte file of text both fail with the engine's "invalid database".
  std::ofstream(dir.File("small.db")) << std::string(100, 'x');
  std::ofstream(dir.File("text.db")) << std::string(20000, 'x');
  for (const char* name : {"small.db", "text.db"}) {
    auto s = OpenMessageStore(dir.File(name));
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().message(), "invalid database") << name;
  }
}

TEST(NewServer, AHeldDatabaseTimesOutAfterAboutOneSecond) {
  TempDir dir;
  // The first store holds the file's lock until it is closed.
  auto first = OpenMessageStore(dir.File("ruvo.db"));
  ASSERT_TRUE(first.ok());
  const auto start = std::chrono::steady_clock::now();
  auto second = OpenMessageStore(dir.File("ruvo.db"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "timeout");
  EXPECT_TRUE(second.error().Is(ErrorCode::kTimeout));
  // The bound is 900 ms rather than a full second to allow for clock slack.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  ASSERT_TRUE((*first)->Close().ok());
  // Once the first store is closed, its lock is released and the file opens again.
  EXPECT_TRUE(OpenMessageStore(dir.File("ruvo.db")).ok());
}

}  // namespace
}  // namespace ruvo::server

#include "search/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "search/index_file.h"
#include "tests/support/temp_dir.h"

namespace ruvo::search {
namespace {

// stamp, key, text, sent, the record's number
using Row = std::tuple<int64_t, std::string, std::string, bool, std::string>;

const char* const kWords[] = {"Café", "cafe",  "STRASSE", "straße",  "see", "you", "tomorrow",
                              "😀",    "مرحبا", "你好",    "meeting", "\n",  "ok",  "zebra"};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    store_.reset();
    auto opened = server::OpenMessageStore(db_path_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
  }

  // Adds `count` messages spread over a few conversations; the stamps
  // jump about, as phones' stamps do.
  void AddMessages(int count, uint32_t seed, int conversations = 12) {
    std::mt19937 rng(seed);
    // One transaction for all: a commit per message would make the tests
    // wait for the disk.
    Status added = store_->db().Update([&](kvstore::Tx& tx) -> Status {
      for (int i = 0; i < count; ++i) {
        server::MessageRecord m;
        // Two spellings of each number, as phones push them.
        m.from = ((rng() & 2) != 0 ? "+1555000" : "555000") +
                 std::to_string(1000 + rng() % conversations);
        for (int w = 0, n = 1 + static_cast<int>(rng() % 6); w < n; ++w) {
          m.text += kWords[rng() % std::size(kWords)];
          m.text += ' ';
        }
        m.received_stamp = 1'700'000'000'000 + int64_t(rng() % 5'000'000);
        m.sent = (rng() & 1) != 0;
        auto bucket = tx.CreateBucketIfNotExists(server::NormalizeNumber(m.from));
        if (!bucket.ok()) return bucket.error();
        auto seq = (*bucket)->NextSequence();
        if (!seq.ok()) return seq.error();
        if (Status put = (*bucket)->Put(server::RecordKey(*seq), server::EncodeMessage(m));
            !put.ok()) {
          return put;
        }
      }
      return OkStatus();
    });
    ASSERT_TRUE(added.ok()) << added.error().message();
  }

  Result<std::vector<Found>> Search(const std::string& typed, SearchRequest request = {}) {
    request.query = ParseQuery(typed);
    std::vector<Found> all;
    Result<uint64_t> n =
        SearchMessages(*store_, db_path_, request, {}, [&](std::span<const Found> batch) {
          all.insert(all.end(), batch.begin(), batch.end());
          return true;
        });
    if (!n.ok()) return n.error();
    EXPECT_EQ(*n, all.size());
    return all;
  }

  // What reading every record finds.
  std::vector<Row> Reference(const std::string& typed) {
    const Query q = ParseQuery(typed);
    std::vector<Row> rows;
    for (const std::string& key : store_->GetConversations()) {
      for (const server::MessageRecord& m : store_->GetConversation(key)) {
        if (Matches(q, m.text)) rows.emplace_back(m.received_stamp, key, m.text, m.sent, m.from);
      }
    }
    std::sort(rows.rbegin(), rows.rend());
    return rows;
  }

  // Checks the search against the reference for a few queries.
  void ExpectRight(const std::string& when) {
    for (const char* typed : {"cafe", "strasse you", "\"see you\"", "😀", "zebra ok", "nowhere"}) {
      Result<std::vector<Found>> found = Search(typed);
      ASSERT_TRUE(found.ok()) << when << ": " << found.error().message();
      std::vector<Row> rows;
      for (size_t i = 0; i < found->size(); ++i) {
        const Found& f = (*found)[i];
        if (i > 0) {
          EXPECT_GE((*found)[i - 1].record.received_stamp, f.record.received_stamp)
              << when << ": not newest first";
        }
        rows.emplace_back(f.record.received_stamp, f.conversation, f.record.text, f.record.sent,
                          f.record.from);
      }
      std::sort(rows.rbegin(), rows.rend());
      EXPECT_EQ(rows, Reference(typed)) << when << ": " << typed;
    }
  }

  std::string IndexPath() const { return SearchIndexPathFor(db_path_); }

  testing::TempDir dir_;
  std::string db_path_ = dir_.File("ruvo.db");
  std::unique_ptr<server::MessageStore> store_;
};

TEST_F(SearchTest, FindsWhatReadingEveryRecordFindsNewestFirst) {
  AddMessages(1500, 1);
  ExpectRight("first search");
  // Found in the index now, not by building it.
  ExpectRight("second search");
  Result<std::vector<Found>> none = Search("nowhere");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SearchTest, NumbersAndPendingMessages) {
  ASSERT_TRUE(
      store_->RecordMessage(false, "+15550001", "lunch at the café", server::TimeFromMillis(1000))
          .ok());
  ASSERT_TRUE(
      store_->RecordMessage(true, "5550002", "no CAFE today", server::TimeFromMillis(3000)).ok());
  SearchRequest request;
  request.pending = {{"+15550001", "cafe later?", 2000}, {"5550003", "tea", 4000}};
  Result<std::vector<Found>> found = Search("cafe", request);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].record.text, "no CAFE today");
  EXPECT_EQ((*found)[1].record.text, "cafe later?");
  EXPECT_TRUE((*found)[1].pending);
  EXPECT_EQ((*found)[2].record.text, "lunch at the café");
  EXPECT_EQ((*found)[2].seq, 1u);

  request.numbers = {"5550001"};  // the same conversation as +15550001
  found = Search("cafe", request);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].conversation, "5550001");
  EXPECT_EQ((*found)[1].conversation, "5550001");
}

TEST_F(SearchTest, AnIndexCutShortAnywhereStillGivesTheRightResults) {
  // Several segments: the index is brought up to date after each round.
  for (uint32_t round = 0; round < 4; ++round) {
    AddMessages(400, 10 + round);
    ASSERT_TRUE(Search("cafe").ok());
  }
  std::ifstream in(IndexPath(), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(whole.size(), 1000u);
  // What a kill -9 while appending leaves: the file up to any byte.
  for (size_t cut = 0; cut < whole.size(); cut += whole.size() / 23 + 1) {
    std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    ExpectRight("cut at " + std::to_string(cut));
  }
}

TEST_F(SearchTest, ADamagedIndexStillGivesTheRightResults) {
  for (uint32_t round = 0; round < 3; ++round) {
    AddMessages(500, 20 + round);
    ASSERT_TRUE(Search("cafe").ok());
  }
  std::ifstream in(IndexPath(), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  for (size_t at = 0; at < whole.size(); at += whole.size() / 17 + 1) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << damaged;
    ExpectRight("byte " + std::to_string(at) + " flipped");
  }
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << "not an index at all";
  ExpectRight("a foreign file");
  // An index of the version before, whose originals held no numbers.
  std::string older = whole;
  const uint32_t version = kIndexVersion - 1;
  std::memcpy(older.data() + 8, &version, 4);
  const uint32_t check = Checksum(std::string_view(older).substr(0, 12));
  std::memcpy(older.data() + 12, &check, 4);
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << older;
  ExpectRight("an older version");
}

TEST_F(SearchTest, ADatabaseChangedSinceTheIndexWasWritten) {
  AddMessages(600, 30);
  ExpectRight("built");
  // Each change made by another opener of the database, which does not
  // know of the index.
  Reopen();
  AddMessages(50, 31);
  ExpectRight("messages added");
  Reopen();
  ASSERT_TRUE(store_->Delete("+15550001003").ok());
  ExpectRight("a conversation deleted");
  // Deleted and begun again with as many records as before, so only the
  // records' contents tell it apart.
  const std::vector<server::MessageRecord> before = store_->GetConversation("5550001004");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(store_->Delete("+15550001004").ok());
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_TRUE(store_
                    ->RecordMessage(false, "+15550001004", "zebra cafe " + std::to_string(i),
                                    server::TimeFromMillis(int64_t(i)))
                    .ok());
  }
  ExpectRight("a conversation begun again");
  // Another database in the same place.
  store_.reset();
  std::filesystem::remove(db_path_);
  Reopen();
  AddMessages(100, 32, 3);
  ExpectRight("the database replaced");
}

TEST_F(SearchTest, WithoutAWritableFolderTheRecordsAreRead) {
  AddMessages(300, 40);
  // A directory in the index's place cannot be opened as its file.
  ASSERT_EQ(::mkdir(IndexPath().c_str(), 0700), 0);
  ExpectRight("no index");
}

TEST_F(SearchTest, ACancelledSearchFailsAndKeepsItsProgress) {
  AddMessages(300, 50);
  std::stop_source stop;
  stop.request_stop();
  SearchRequest request;
  request.query = ParseQuery("cafe");
  Result<uint64_t> n = SearchMessages(*store_, db_path_, request, stop.get_token(),
                                      [](std::span<const Found>) { return true; });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "search cancelled");
  ExpectRight("after a cancelled search");
}

// A term found in what a conversation is known by (its contact's name, its
// number) counts as found in each of its messages; the other terms must be
// in the text. The same with the index and without.
TEST_F(SearchTest, ConversationsFoundByTheirContactsNamesAndNumbers) {
  const struct {
    const char* from;
    const char* text;
    int64_t at;
  } messages[] = {
      {"+15550001", "lunch at the café", 1000},
      {"+15550001", "see you", 2000},
      {"+15550002", "Zoë's cafe", 3000},
      {"+15550003", "tea", 4000},
  };
  for (const auto& m : messages) {
    ASSERT_TRUE(store_->RecordMessage(false, m.from, m.text, server::TimeFromMillis(m.at)).ok());
  }
  SearchRequest request;
  request.known_as = [](std::string_view key, bool) -> ConversationName {
    if (key == "5550001") return {"Zoë Müller", "+15550001"};
    return {key == "5550002" ? "Bob" : "", ""};
  };
  request.pending = {{"+15550001", "running late", 5000}};
  const struct {
    const char* typed;
    std::vector<std::string> texts;  // newest first
  } cases[] = {
      {"zoe", {"running late", "Zoë's cafe", "see you", "lunch at the café"}},
      {"MULLER cafe", {"lunch at the café"}},
      {"\"zoe muller\" late", {"running late"}},
      {"+1555000", {"running late", "see you", "lunch at the café"}},
      {"5550003", {"tea"}},
      {"555000", {}},  // too few digits for a number: texts only
      {"cafe", {"Zoë's cafe", "lunch at the café"}},
      {"bob zoe", {"Zoë's cafe"}},
      {"zoe nowhere", {}},
  };
  for (const bool indexed : {true, false}) {
    if (!indexed) {
      ASSERT_EQ(::mkdir(IndexPath().c_str(), 0700), 0);
    }
    for (const auto& c : cases) {
      Result<std::vector<Found>> found = Search(c.typed, request);
      ASSERT_TRUE(found.ok()) << found.error().message();
      std::vector<std::string> texts;
      for (const Found& f : *found) texts.push_back(f.record.text);
      EXPECT_EQ(texts, c.texts) << c.typed << (indexed ? " (index)" : " (records)");
    }
    if (indexed) std::filesystem::remove(IndexPath());
  }
}

}  // namespace
}  // namespace ruvo::search

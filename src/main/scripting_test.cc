// The work behind `export` and `status`: time and CSV formatting, the
// batched export and the status texts.
#include "main/scripting.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "gui/app.h"
#include "userstate/unread_state.h"

namespace ruvo::entry {
namespace {

// Sets TZ for one test.
class ZoneScope {
 public:
  // Setting TZ and then calling tzset makes the C library's local-time conversions use the given
  // POSIX zone string until the scope ends.
  explicit ZoneScope(const char* zone) {
    ::setenv("TZ", zone, 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    ::tzset();
  }
  // Unsetting TZ returns local time to the system's zone, so one test's zone does not carry into
  // the next.
  ~ZoneScope() {
    ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe): no other thread yet
    ::tzset();
  }
};

TEST(Rfc3339Test, LocalZoneWithMillisecondsAcrossZoneChanges) {
  {
    ZoneScope zone("UTC0");
    EXPECT_EQ(Rfc3339Local(0), "1970-01-01T00:00:00.000+00:00");
    // A negative instant rounds down to the previous second: -1 ms is 23:59:59 with 999 ms on the
    // day before the epoch.
    EXPECT_EQ(Rfc3339Local(-1), "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(Rfc3339Local(951782400123), "2000-02-29T00:00:00.123+00:00");
  }
  {
    // Central Europe; summer time from 2024-03-31 01:00 UTC.
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 1711846799000 ms is 00:59:59 UTC, one second before the switch, so at +01:00 it reads
    // 01:59:59; one second later, at 01:00:00 UTC, the offset is +02:00 and the clock reads
    // 03:00:00, skipping the 02 hour.
    EXPECT_EQ(Rfc3339Local(1711846799000), "2024-03-31T01:59:59.000+01:00");
    EXPECT_EQ(Rfc3339Local(1711846800000), "2024-03-31T03:00:00.000+02:00");
    // Back and forth: the cached offset must follow.
    EXPECT_EQ(Rfc3339Local(1711846799000), "2024-03-31T01:59:59.000+01:00");
  }
  {
    ZoneScope zone("<-0330>3:30");  // west of UTC by three and a half hours
    // In a zone west of UTC the offset is negative and can carry minutes: epoch 0 minus 3 h 30 min
    // is 20:30 on the previous day.
    EXPECT_EQ(Rfc3339Local(0), "1969-12-31T20:30:00.000-03:30");
  }
}

TEST(CsvTest, QuotesOnlyWhatNeedsIt) {
  // A field is quoted only when it holds a comma, a double quote, a line feed or a carriage
  // return, and quotes inside it are doubled. An empty field stays empty rather than becoming two
  // quotes. The last case shows a byte that is not valid UTF-8 replaced by another byte sequence
  // while the field stays unquoted.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendCsvField(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

class ExportTest : public ::testing::Test {
 protected:
  // The directory name carries the process id so that test processes running at once don't share a
  // database, and anything left from an earlier run is removed before the store opens.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "ruvo-export-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    auto opened = server::OpenMessageStore(dir_ + "/ruvo.db");
    ASSERT_TRUE(opened.ok());
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // The store is destroyed before its directory is removed, so its files still exist while it
    // shuts down.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<server::MessageStore> store_;
  // Members are built when the fixture is constructed, before SetUp, so every export test formats
  // times in UTC; TZ is unset again when the fixture is destroyed.
  ZoneScope zone_{"UTC0"};
};

TEST_F(ExportTest, FormatsFilterAndBatchesBoundedInSize) {
  // The first text holds a comma, quotes, a line feed and <, & and >, so both formats must escape
  // it.
  ASSERT_TRUE(
      store_->RecordMessage(false, "+15551230000", "hi, \"you\"\n<&>", server::TimeFromMillis(1000))
          .ok());
  // The same US number stored without its plus sign and country code, and with true as the first
  // argument, which shows as direction "sent" below.
  ASSERT_TRUE(store_->RecordMessage(true, "5551230000", "back", server::TimeFromMillis(2000)).ok());
  ASSERT_TRUE(
      store_->RecordMessage(false, "+447700900000", "other", server::TimeFromMillis(3000)).ok());

  std::string out;
  const auto collect = [&out](std::string_view b) {
    out.append(b);
    return true;
  };
  ASSERT_TRUE(WriteExport(*store_, ExportFormat::kJsonLines, {"15551230000"}, collect).ok());
  EXPECT_EQ(
      out,
      "{\"number\":\"+15551230000\",\"direction\":\"received\",\"time\":\"1970-01-01T00:00:01.000+00:00\","
      "\"text\":\"hi, \\\"you\\\"\\n\\u003c\\u0026\\u003e\",\"e164\":\"+15551230000\",\"name\":\"\"}\n"
      "{\"number\":\"5551230000\",\"direction\":\"sent\",\"time\":\"1970-01-01T00:00:02.000+00:00\","
      "\"text\":\"back\",\"e164\":\"+15551230000\",\"name\":\"\"}\n");
  out.clear();
  // An empty filter exports everything, the rows following the key order of the conversations'
  // buckets. CSV starts with a header and ends each row with CRLF, while the line feed inside a
  // quoted text stays bare.
  ASSERT_TRUE(WriteExport(*store_, ExportFormat::kCsv, {}, collect).ok());
  EXPECT_EQ(
      out,
      "number,direction,time,text,e164,name\r\n"
      "+447700900000,received,1970-01-01T00:00:03.000+00:00,other,+447700900000,\r\n"
      "+15551230000,received,1970-01-01T00:00:01.000+00:00,\"hi, \"\"you\"\"\n<&>\",+15551230000,"
      "\r\n"
      "5551230000,sent,1970-01-01T00:00:02.000+00:00,back,+15551230000,\r\n");

  // Many records: every one exactly once and in order, the sink fed in
  // bounded pieces, and a sink that gives up ends the export.
  {
    auto& db = store_->db();
    ASSERT_TRUE(db.Update([](kvstore::Tx& tx) -> Status {
                    auto b = tx.CreateBucketIfNotExists("5550000000");
                    if (!b.ok()) return b.error();
                    // Three full batches and 7 more, so the export must handle full batches and a
                    // partial last one; all are written straight into one bucket in one
                    // transaction.
                    for (int i = 0; i < 3 * static_cast<int>(kExportBatchRecords) + 7; ++i) {
                      server::MessageRecord m;
                      m.from = "5550000000";
                      // Each text ends in its index and no text holds '{', so the sink finds the
                      // final record of each piece by its last '{'.
                      m.text = std::string(100, 'x') + std::to_string(i);
                      m.received_stamp = i;
                      auto seq = (*b)->NextSequence();
                      if (!seq.ok()) return seq.error();
                      if (Status s = (*b)->Put(server::RecordKey(*seq), server::EncodeMessage(m));
                          !s.ok())
                        return s;
                    }
                    return OkStatus();
                  }).ok());
  }
  size_t pieces = 0;
  size_t largest = 0;
  int64_t lines = 0;
  std::string last;
  ASSERT_TRUE(
      WriteExport(*store_, ExportFormat::kJsonLines, {"5550000000"}, [&](std::string_view b) {
        ++pieces;
        largest = std::max(largest, b.size());
        for (char c : b) lines += c == '\n';
        // After the export, `last` holds the final record of the final piece.
        last = std::string(b.substr(b.rfind('{')));
        return true;
      }).ok());
  EXPECT_EQ(lines, 3 * static_cast<int64_t>(kExportBatchRecords) + 7);
  // That record carries index 3 * kExportBatchRecords + 6, the last one written, so none was
  // dropped at the end and the order held.
  EXPECT_NE(last.find("x" + std::to_string(3 * kExportBatchRecords + 6) + "\""), std::string::npos);
  EXPECT_GT(pieces, 1u);
  // The bound is one batch's worth of bytes plus 256 bytes for each record of a batch, so a piece
  // cannot grow with the size of the history.
  EXPECT_LT(largest, kExportBatchBytes + kExportBatchRecords * 256);
  // The sink runs outside every transaction: a slow reader holds nothing, and
  // a write that grows the file and its mapping (which waits for every
  // reader of the mapping) goes through from inside the sink.
  const uint64_t remaps = store_->db().stats().remaps;
  int writes = 0;
  ASSERT_TRUE(WriteExport(*store_, ExportFormat::kCsv, {"5550000000"}, [&](std::string_view) {
                // Each write adds a 4 MiB message to another conversation until the store reports
                // a remap; the cap of 16 keeps the loop finite if no remap comes, and the check
                // after the export then fails.
                while (store_->db().stats().remaps == remaps && writes < 16) {
                  EXPECT_TRUE(store_
                                  ->RecordMessage(false, "5559999999", std::string(4 << 20, 'g'),
                                                  server::TimeFromMillis(0))
                                  .ok());
                  ++writes;
                }
                return true;
              }).ok());
  EXPECT_GT(store_->db().stats().remaps, remaps);
  // A sink that returns false stops the export with this error instead of an OK status.
  Status stopped =
      WriteExport(*store_, ExportFormat::kCsv, {}, [](std::string_view) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "export: output closed");
}

// Three spellings of one GB number are three buckets (the store keys them
// apart) and one person: export and status show them as one, in time order,
// wherever the buckets lie in key order.
TEST_F(ExportTest, SpellingsOfOnePersonNumberAreOneConversation) {
  // Three spellings of one UK mobile at 1, 3, 4 and 5 seconds, a short code at 2 s and another UK
  // mobile at 6 s; each text is "t" plus its second, so the output shows the order.
  const std::pair<const char*, int64_t> records[] = {
      {"07700900123", 4000},   {"+447700900123", 1000}, {"447700900123", 3000},
      {"+447700900123", 5000}, {"84444", 2000},         {"07700900999", 6000},
  };
  for (const auto& [from, millis] : records) {
    ASSERT_TRUE(store_
                    ->RecordMessage(false, from, "t" + std::to_string(millis / 1000),
                                    server::TimeFromMillis(millis))
                    .ok());
  }
  ExportOptions options;
  options.numbers = *phone_numbers::NumberReader::ForRegion("GB");
  // The name holds a comma and quotes, so the name column must be quoted; every other number gets
  // an empty name.
  options.name_for = [&options](std::string_view number) {
    return options.numbers.E164(number) == "+447700900123" ? std::string("Ann, \"A\"") : "";
  };
  std::string out;
  const auto collect = [&out](std::string_view b) {
    out.append(b);
    return true;
  };
  // Ann's four messages come out together in time order, t1, t3, t4, t5, across three buckets.
  // People appear in the key order of their first bucket, and the short code has no e164 form, so
  // that field is empty.
  ASSERT_TRUE(WriteExport(*store_, ExportFormat::kCsv, {}, collect, {}, options).ok());
  // Keys in order: "+447700900123", "447700900123", "7700900123",
  // "7700900999", "84444".
  EXPECT_EQ(out,
            "number,direction,time,text,e164,name\r\n"
            "+447700900123,received,1970-01-01T00:00:01.000+00:00,t1,+447700900123,"
            "\"Ann, \"\"A\"\"\"\r\n"
            "447700900123,received,1970-01-01T00:00:03.000+00:00,t3,+447700900123,"
            "\"Ann, \"\"A\"\"\"\r\n"
            "07700900123,received,1970-01-01T00:00:04.000+00:00,t4,+447700900123,"
            "\"Ann, \"\"A\"\"\"\r\n"
            "+447700900123,received,1970-01-01T00:00:05.000+00:00,t5,+447700900123,"
            "\"Ann, \"\"A\"\"\"\r\n"
            "07700900999,received,1970-01-01T00:00:06.000+00:00,t6,+447700900999,\r\n"
            "84444,received,1970-01-01T00:00:02.000+00:00,t2,,\r\n");
  // Any one spelling asks for the whole person; under "US" they are three.
  out.clear();
  ASSERT_TRUE(
      WriteExport(*store_, ExportFormat::kJsonLines, {"7700900123"}, collect, {}, options).ok());
  // Four lines: the national spelling without its leading zero reaches all three buckets of the
  // person and none of the others.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  auto status = ReadStatus(*store_, dir_ + "/ruvo.db", {}, options.numbers);
  ASSERT_TRUE(status.ok());
  // With the GB reader, status counts people: Ann, the other mobile and the short code make 3.
  EXPECT_EQ(status->conversations, 3u);
  // Without a reader each of the five buckets counts as its own conversation.
  EXPECT_EQ(ReadStatus(*store_, dir_ + "/ruvo.db")->conversations, 5u);
}

TEST_F(ExportTest, StatusCountsTheUnreadStateBesideTheDatabase) {
  const std::string db_path = dir_ + "/ruvo.db";
  ASSERT_TRUE(store_->RecordMessage(false, "+15551230000", "hi", server::TimeFromMillis(1000)).ok());
  // ReadStatus takes unread counts from the file UnreadPathFor names beside the database; with no
  // such file unread is 0.
  auto without = ReadStatus(*store_, db_path);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->unread, 0u);  // no unread setting, no file

  ASSERT_TRUE(userstate::SaveUnreadCounts(userstate::UnreadPathFor(db_path),
                                          {{"5551230000", 2}, {"447700900000", 3}})
                  .ok());
  // The unread total sums every entry of the file, 2 + 3 = 5, including the UK number that has no
  // conversation in the database, while conversations stays 1.
  auto with = ReadStatus(*store_, db_path);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->conversations, 1u);
  EXPECT_EQ(with->unread, 5u);
}

TEST(StatusTextTest, LineAndJson) {
  ZoneScope zone("UTC0");
  // A default report has zero counts and no newest message, which JSON shows as null and the line
  // leaves out.
  StatusReport none;
  EXPECT_EQ(StatusLine(none), "0 conversations, 0 unread\n");
  EXPECT_EQ(StatusJson(none),
            "{\"conversations\":0,\"unread\":0,\"newestFrom\":null,\"newestTime\":null}\n");
  // Fields in order: conversations, unread, newest sender and newest time in milliseconds; one
  // conversation takes the singular noun.
  StatusReport some{1, 2, "+15551234567", 1000};
  EXPECT_EQ(StatusLine(some),
            "1 conversation, 2 unread, newest from +15551234567 at 1970-01-01T00:00:01.000+00:00\n");
  EXPECT_EQ(StatusJson(some),
            "{\"conversations\":1,\"unread\":2,\"newestFrom\":\"+15551234567\","
            "\"newestTime\":\"1970-01-01T00:00:01.000+00:00\"}\n");
}

}  // namespace
}  // namespace ruvo::entry

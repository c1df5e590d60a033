#include "gui/conversation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ruvo::gui {
namespace {

using std::chrono::system_clock;

std::tm Tm(int mday, int mon, int hour, int min) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mday = mday;
  t.tm_mon = mon - 1;
  t.tm_hour = hour;
  t.tm_min = min;
  return t;
}

TEST(TimeTextTest, TwelveHourClockAndDayMonth) {
  struct Case {
    std::tm local;
    const char* want;
    const char* want24;  // with the 24-hour clock
  } cases[] = {
      {Tm(5, 9, 0, 15), "5/9 12:15: ", "5/9 00:15: "},
      {Tm(5, 9, 9, 5), "5/9 09:05: ", "5/9 09:05: "},
      {Tm(5, 9, 12, 30), "5/9 12:30: ", "5/9 12:30: "},
      {Tm(5, 9, 13, 5), "5/9 01:05: ", "5/9 13:05: "},
      {Tm(5, 9, 16, 50), "5/9 04:50: ", "5/9 16:50: "},
      {Tm(1, 1, 23, 59), "1/1 11:59: ", "1/1 23:59: "},
      {Tm(31, 12, 0, 0), "31/12 12:00: ", "31/12 00:00: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeText(c.local), c.want);
    EXPECT_EQ(TimeText(c.local, true), c.want24);
  }
}

class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    } else {
      unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe): no other thread yet
    }
    tzset();
  }
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalZoneTest, TimeTextUsesTheLocalZone) {
  // 2023-11-14 22:13:20 UTC.
  const system_clock::time_point t{std::chrono::seconds(1700000000)};
  Zone("UTC0");
  EXPECT_EQ(TimeText(t), "14/11 10:13: ");
  Zone("JST-9");
  EXPECT_EQ(TimeText(t), "15/11 07:13: ");
}

TEST_F(LocalZoneTest, TraceTimeFractionAndZone) {
  const system_clock::time_point t{std::chrono::seconds(1700000000)};
  struct Case {
    const char* tz;
    system_clock::duration extra;
    const char* want;
  } cases[] = {
      {"UTC0", {}, "2023-11-14 22:13:20 +0000 UTC"},
      {"UTC0", std::chrono::milliseconds(120), "2023-11-14 22:13:20.12 +0000 UTC"},
      {"UTC0", std::chrono::microseconds(5), "2023-11-14 22:13:20.000005 +0000 UTC"},
      {"EST5", {}, "2023-11-14 17:13:20 -0500 EST"},
      {"IST-5:30", {}, "2023-11-15 03:43:20 +0530 IST"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(TraceTime(t + c.extra), c.want) << c.tz;
  }
  // Before the epoch the fraction still counts forwards from the second.
  Zone("UTC0");
  EXPECT_EQ(TraceTime(system_clock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31 23:59:59.999 +0000 UTC");
}

TEST(ConversationTest, CellsOfOwnAndReceivedLines) {
  setenv("TZ", "UTC0", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  tzset();
  Conversation m("+15550001");
  m.texts.push_back({false, system_clock::time_point(std::chrono::seconds(1700000000)), "hi"});
  m.texts.push_back({true, system_clock::time_point(std::chrono::seconds(1700000060)), "yo"});

  EXPECT_EQ(m.row_count(), 2);
  EXPECT_EQ(m.column_count(), 2);
  for (int row : {-1, 2}) EXPECT_FALSE(m.cell(row, 0).has_value()) << row;

  const auto received = m.cell(0, 0);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->text, "14/11 10:13: ");
  EXPECT_EQ(received->style.fg, terminal::colors::kWhite);
  EXPECT_EQ(received->style.bg, terminal::colors::kBlack);
  EXPECT_EQ(received->style.attrs, terminal::kAttrNone);
  EXPECT_TRUE(received->transparent);
  EXPECT_EQ(received->align, widgets::Align::kLeft);

  for (int column : {0, 1}) {
    const auto own = m.cell(1, column);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->style.fg, terminal::Color::Hex(0xEE82EE)) << column;
    EXPECT_EQ(own->style.fg.kind(), terminal::Color::Kind::kRgb);
  }
  EXPECT_EQ(m.cell(1, 1)->text, "yo");

  // The table cannot change a conversation.
  m.SetCell(0, 1, widgets::TableCell("changed"));
  m.RemoveRow(0);
  m.InsertRow(0);
  m.Clear();
  EXPECT_EQ(m.row_count(), 2);
  EXPECT_EQ(m.cell(0, 1)->text, "hi");
}

// A list made from a loader reads once, on first use, for all its copies;
// each copy keeps its own length while others append.
TEST(TextListTest, ReadsOnceOnFirstUseAndCopiesKeepTheirLength) {
  int reads = 0;
  TextList lines([&reads] {
    ++reads;
    return std::vector<ConversationLine>{{false, {}, "stored"}};
  });
  const TextList before = lines;
  EXPECT_FALSE(lines.loaded());
  lines.push_back({true, {}, "appended"});
  EXPECT_FALSE(lines.loaded());  // an append waits for the read
  EXPECT_EQ(reads, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines.loaded());
  EXPECT_EQ(lines[0].msg, "stored");
  EXPECT_EQ(lines.back().msg, "appended");
  EXPECT_EQ(before.size(), 1u);  // made before the append
  EXPECT_EQ(reads, 1);

  // A copy that appends the same line shares it; another line parts them.
  TextList same = before;
  same.push_back({true, {}, "appended"});
  TextList other = before;
  other.push_back({false, {}, "elsewhere"});
  lines.push_back({false, {}, "third"});
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].msg, "appended");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].msg, "elsewhere");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].msg, "appended");
  EXPECT_EQ(lines[2].msg, "third");
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(reads, 1);
}

// Rows on demand: read a chunk at a time, at most kChunksKept chunks kept,
// a dropped chunk read again when needed, a row the store no longer gives
// shown empty.
TEST(LinesOnDemandTest, ReadsChunksKeepsAFewAndRereadsDropped) {
  constexpr size_t kRows = LinesOnDemand::kChunkRows * 20 + 5;
  std::vector<std::pair<size_t, size_t>> reads;
  LinesOnDemand lines(kRows, [&reads](size_t row, size_t count) {
    reads.emplace_back(row, count);
    std::vector<server::MessageRecord> records;
    for (size_t i = row; i < row + count && i != 70; ++i) {  // row 70 and on: damaged
      records.push_back(
          {"5550001", "row " + std::to_string(i), 0, static_cast<int64_t>(i), "", i % 2 == 1});
    }
    return records;
  });
  EXPECT_EQ(lines.size(), kRows);
  EXPECT_EQ(lines.Line(kRows - 1).msg, "row " + std::to_string(kRows - 1));
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], (std::pair<size_t, size_t>{LinesOnDemand::kChunkRows * 20, 5}));
  EXPECT_TRUE(lines.Line(1).me);
  EXPECT_EQ(lines.Line(1).ts.time_since_epoch(), std::chrono::milliseconds(1));
  EXPECT_EQ(lines.Line(63).msg, "row 63");
  EXPECT_EQ(lines.Line(69).msg, "row 69");
  EXPECT_EQ(lines.Line(70).msg, "");
  EXPECT_EQ(reads.size(), 3u);  // chunks 20, 0 and 1

  for (size_t chunk = 2; chunk < 2 + LinesOnDemand::kChunksKept; ++chunk) {
    EXPECT_EQ(lines.Line(chunk * LinesOnDemand::kChunkRows).msg,
              "row " + std::to_string(chunk * LinesOnDemand::kChunkRows));
  }
  const size_t before = reads.size();
  EXPECT_EQ(lines.Line(0).msg, "row 0");  // dropped by now: read again
  EXPECT_EQ(reads.size(), before + 1);
  EXPECT_EQ(lines.Line(5).msg, "row 5");  // and kept again
  EXPECT_EQ(reads.size(), before + 1);
}

}  // namespace
}  // namespace ruvo::gui

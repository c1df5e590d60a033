#include "widgets/table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "terminal/memory_screen.h"

namespace ruvo::widgets {
namespace {

using terminal::Color;
using terminal::MemoryScreen;

// A conversation-like provider: two columns, `rows` lines, row numbers as
// text; every third line "own", in violet. Records which rows were asked.
class Lines : public TableContent {
 public:
  explicit Lines(int rows) : rows_(rows) {}
  void Clear() override {}
  std::optional<TableCell> cell(int row, int column) const override {
    if (row < 0 || row >= rows_) return std::nullopt;
    asked_.insert(row);
    TableCell c(column == 0 ? "t" + std::to_string(row + 1) : "line " + std::to_string(row + 1));
    c.transparent = true;
    if (row % 3 == 0) c.SetTextColor(Color::Hex(0xEE82EE));
    return c;
  }
  int column_count() const override { return 2; }
  int row_count() const override { return rows_; }
  void InsertColumn(int) override {}
  void InsertRow(int) override {}
  void RemoveColumn(int) override {}
  void RemoveRow(int) override {}
  void SetCell(int, int, const TableCell&) override {}

  void Grow(int n) { rows_ += n; }
  const std::set<int>& asked() const { return asked_; }

 private:
  int rows_;
  mutable std::set<int> asked_;
};

class TableTest : public ::testing::Test {
 protected:
  // A table with room for 30 rows inside its border.
  TableTest() : screen_(terminal::Size{40, 32}) {
    table_.SetBorder(true);
    table_.SetSelectable(true, false);
    table_.SetRect(Rect{0, 0, 40, 32});
  }
  void Draw() {
    screen_.Clear();
    table_.Draw(screen_);
    screen_.Show();
  }
  // Like showing a conversation: follow the end, select the last line.
  void Show(const std::shared_ptr<Lines>& lines) {
    table_.SetContent(lines);
    table_.ScrollToEnd();
    table_.SetColumnOffset(0);
    table_.Select(lines->row_count() - 1, 0);
  }
  std::string Line(int y) { return screen_.Text(1, y, 38); }

  MemoryScreen screen_;
  Table table_;
};

TEST_F(TableTest, TwoHundredRowsInThirtyShowTheLastThirtyWithTheLastSelected) {
  auto lines = std::make_shared<Lines>(200);
  Show(lines);
  Draw();
  EXPECT_EQ(table_.row_offset(), 170);
  EXPECT_EQ(Line(1).substr(0, 13), "t171 line 171");
  EXPECT_EQ(Line(30).substr(0, 13), "t200 line 200");
  EXPECT_EQ(table_.selected_row(), 199);
  // Cells were asked for the visible rows only.
  EXPECT_EQ(*lines->asked().begin(), 170);
  EXPECT_EQ(*lines->asked().rbegin(), 199);
  // The selected row has its colours inverted: line 200 is a received line,
  // so white on black becomes black on white.
  EXPECT_EQ(screen_.VisibleAt(1, 30).style.fg, terminal::colors::kBlack);
  EXPECT_EQ(screen_.VisibleAt(1, 30).style.bg, terminal::colors::kWhite);
  EXPECT_EQ(screen_.VisibleAt(1, 29).style.bg, terminal::colors::kBlack);
}

TEST_F(TableTest, SelectedOwnLineInvertsToViolet) {
  auto lines = std::make_shared<Lines>(4);  // row 3 is own (3 % 3 == 0)
  Show(lines);
  Draw();
  const auto& cell = screen_.VisibleAt(1, 4);
  EXPECT_EQ(cell.style.bg, Color::Hex(0xEE82EE));
  EXPECT_EQ(cell.style.fg, terminal::colors::kBlack);
  // A transparent own line that is not selected: violet on the table's black.
  EXPECT_EQ(screen_.VisibleAt(1, 1).style.fg, Color::Hex(0xEE82EE));
  EXPECT_EQ(screen_.VisibleAt(1, 1).style.bg, terminal::colors::kBlack);
}

TEST_F(TableTest, FollowsTheEndAsRowsAreAddedUntilTheUserScrollsUp) {
  auto lines = std::make_shared<Lines>(50);
  Show(lines);
  Draw();
  lines->Grow(5);
  Draw();
  EXPECT_EQ(table_.row_offset(), 25);
  EXPECT_EQ(Line(30).substr(0, 4), "t55 ");
  table_.HandleKey(KeyEvent::Named(Key::kPgUp));
  Draw();
  EXPECT_EQ(table_.selected_row(), 19);
  EXPECT_EQ(table_.row_offset(), 19);
  lines->Grow(5);
  Draw();
  EXPECT_EQ(table_.row_offset(), 19);  // no longer following
  table_.HandleKey(KeyEvent::Named(Key::kEnd));
  Draw();
  EXPECT_EQ(table_.selected_row(), 59);
  EXPECT_EQ(table_.row_offset(), 30);
}

TEST_F(TableTest, SelectionKeysScrollToKeepTheSelectionInView) {
  auto lines = std::make_shared<Lines>(100);
  table_.SetContent(lines);
  table_.Select(0, 0);
  Draw();
  for (int i = 0; i < 35; ++i) table_.HandleKey(KeyEvent::Named(Key::kDown));
  Draw();
  EXPECT_EQ(table_.selected_row(), 35);
  EXPECT_EQ(table_.row_offset(), 6);
  table_.HandleKey(KeyEvent::Named(Key::kHome));
  Draw();
  EXPECT_EQ(table_.row_offset(), 0);
  table_.HandleKey(KeyEvent::Named(Key::kUp));
  EXPECT_EQ(table_.selected_row(), 0);
}

TEST_F(TableTest, EmptyConversationSelectsRowMinusOneWhichBecomesZero) {
  auto lines = std::make_shared<Lines>(0);
  Show(lines);
  EXPECT_EQ(table_.selected_row(), -1);
  Draw();
  EXPECT_EQ(table_.selected_row(), 0);
  // No cell there: read as an empty one.
  EXPECT_EQ(table_.cell(0, 0).text, "");
  EXPECT_EQ(table_.cell(0, 1).text, "");
}

TEST_F(TableTest, MillionRowsAsksOnlyForVisibleCells) {
  auto lines = std::make_shared<Lines>(1000000);
  Show(lines);
  Draw();
  EXPECT_EQ(lines->asked().size(), 30u);
  EXPECT_EQ(Line(30).substr(0, 21), "t1000000 line 1000000");
}

TEST_F(TableTest, LineBreaksInACellAreDrawnAsArrows) {
  auto data = std::make_shared<TableData>();
  data->SetCell(0, 0, TableCell("one\ntwo\r\nthree\x1b"));
  table_.SetContent(data);
  Draw();
  EXPECT_EQ(Line(1).substr(0, 20), "one\u21B5two\u21B5three\uFFFD");
  // The cell itself keeps its line breaks.
  EXPECT_EQ(table_.cell(0, 0).text, "one\ntwo\r\nthree\x1b");
}

TEST(TableDataTest, DefaultContentGrowsAndEdits) {
  TableData d;
  d.SetCell(2, 1, TableCell("x"));
  EXPECT_EQ(d.row_count(), 3);
  EXPECT_EQ(d.column_count(), 2);
  EXPECT_FALSE(d.cell(0, 0).has_value());
  d.InsertRow(0);
  EXPECT_EQ(d.cell(3, 1)->text, "x");
  d.RemoveColumn(0);
  EXPECT_EQ(d.cell(3, 0)->text, "x");
  d.RemoveRow(3);
  EXPECT_EQ(d.row_count(), 3);
  EXPECT_FALSE(d.cell(-1, 0).has_value());
}

}  // namespace
}  // namespace ruvo::widgets

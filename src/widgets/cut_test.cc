// Texts cut to fit end in a mark, wherever a widget cuts them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "terminal/memory_screen.h"
#include "widgets/list.h"
#include "widgets/table.h"
#include "widgets/widget.h"

namespace ruvo::widgets {
namespace {

using terminal::MemoryScreen;

TEST(FitToWidthTest, CutsByColumnsAndMarksTheCut) {
  const struct {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"+4915112345678", 14, "+4915112345678"},  // fits exactly
      {"+4915112345678", 13, "+49151123456\u2026"},
      {"+4915112345678", 1, "\u2026"},
      {"+4915112345678", 0, ""},
      {"", 3, ""},
      // A wide character that would straddle the mark's column is left out
      // whole; a combining mark stays with its base.
      {"ab\u6F22\u5B57", 4, "ab\u2026"},
      {"ab\u6F22\u5B57", 5, "ab\u6F22\u2026"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitToWidth(c.text, c.width), c.want) << c.text << " in " << c.width;
  }
}

TEST(FitToWidthTest, ListEntriesTableCellsAndTitlesEndInTheMark) {
  MemoryScreen screen(terminal::Size{12, 6});
  List list;
  list.SetBorder(true);
  list.SetTitle("Conversations");
  list.ShowSecondaryText(false);
  list.AddItem("+4915112345678", "", nullptr);
  list.AddItem("short", "", nullptr);
  list.SetRect(Rect{0, 0, 12, 4});
  auto data = std::make_shared<TableData>();
  data->SetCell(0, 0, TableCell("a message too long"));
  Table table;
  table.SetContent(data);
  table.SetRect(Rect{0, 4, 12, 1});
  screen.Clear();
  list.Draw(screen);
  table.Draw(screen);
  screen.Show();
  EXPECT_EQ(screen.Text(1, 0, 10), "Conversat\u2026");
  EXPECT_EQ(screen.Text(1, 1, 10), "+49151123\u2026");
  EXPECT_EQ(screen.Text(1, 2, 10), "short     ");
  EXPECT_EQ(screen.Text(0, 4, 12), "a message t\u2026");
}

}  // namespace
}  // namespace ruvo::widgets

// The application's screen geometry, built from these widgets: a status row,
// a contacts list beside a column of field / table / field, and a popup box
// in the middle cell of a grid drawn over the main page.
#include <gtest/gtest.h>

#include <memory>

#include "terminal/memory_screen.h"
#include "widgets/application.h"
#include "widgets/flex.h"
#include "widgets/grid.h"
#include "widgets/input_field.h"
#include "widgets/list.h"
#include "widgets/pages.h"
#include "widgets/table.h"
#include "widgets/text_view.h"

namespace ruvo::widgets {
namespace {

using terminal::MemoryScreen;
using terminal::Size;

// Owns every widget of the tree, so each test can read back any widget's rect after drawing.
struct Layout {
  std::shared_ptr<TextView> status = std::make_shared<TextView>();
  std::shared_ptr<InputField> tel = std::make_shared<InputField>();
  std::shared_ptr<List> contacts = std::make_shared<List>();
  std::shared_ptr<Table> table = std::make_shared<Table>();
  std::shared_ptr<InputField> text = std::make_shared<InputField>();
  std::shared_ptr<TextView> message = std::make_shared<TextView>();
  std::shared_ptr<Flex> frame = std::make_shared<Flex>(Flex::Direction::kColumn);
  std::shared_ptr<Grid> grid = std::make_shared<Grid>();
  std::shared_ptr<Flex> chat = std::make_shared<Flex>(Flex::Direction::kColumn);
  std::shared_ptr<Flex> main = std::make_shared<Flex>(Flex::Direction::kRow);
  std::shared_ptr<Flex> root = std::make_shared<Flex>(Flex::Direction::kColumn);
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();

  Layout() {
    tel->SetLabel("Tel: ");
    text->SetLabel("Text: ");
    contacts->SetBorder(true);
    contacts->SetTitle(" Contacts ");
    table->SetBorder(true);
    table->SetTitle(" Messages ");
    message->SetBorderPadding(1, 1, 1, 1);
    frame->SetBorder(true);
    frame->SetTitle(" Message ");
    // Flex items take a fixed size and then a share, as the DistributeSizes cases show: 0, 1 lets
    // the message fill the frame.
    frame->AddItem(message, 0, 1, true);
    // Zero tracks split what the fixed 80 and 30 leave: on 100 by 40 each side column gets 10, and
    // of the 39 rows under the status line the top gets 4 and the bottom 5, so the box lands at
    // 10, 5.
    grid->SetColumns({0, 80, 0});
    grid->SetRows({0, 30, 0});
    // Without clearing, the cells around the box keep what the main page drew there.
    grid->SetClearBackground(false);
    grid->AddItem(frame, 1, 1, 1, 1, 0, 0, true);
    // One row for the number field, the rest for the table, one row for the text field.
    chat->AddItem(tel, 1, 0, false);
    chat->AddItem(table, 0, 1, false);
    chat->AddItem(text, 1, 0, true);
    // A quarter of the width for contacts and three quarters for the chat: 25 and 75 of 100.
    main->AddItem(contacts, 0, 1, false);
    main->AddItem(chat, 0, 3, true);
    root->AddItem(status, 1, 0, false);
    root->AddItem(pages, 0, 1, true);
    // The popup page starts hidden; pages are drawn in list order, so once shown it covers
    // mainChat.
    pages->AddPage("mainChat", main, true, true);
    pages->AddPage("messageBox", grid, true, false);
  }
};

// The cast holds because every test here builds its Application on a MemoryScreen.
MemoryScreen* Draw(Application& app) {
  app.Draw();
  return static_cast<MemoryScreen*>(app.screen());
}

TEST(LayoutTest, HundredByForty) {
  Layout l;
  Application app(std::make_unique<MemoryScreen>(Size{100, 40}));
  app.SetRoot(l.root, true);
  Draw(app);
  EXPECT_EQ(l.status->rect(), (Rect{0, 0, 100, 1}));
  EXPECT_EQ(l.contacts->rect(), (Rect{0, 1, 25, 39}));
  EXPECT_EQ(l.chat->rect(), (Rect{25, 1, 75, 39}));
  EXPECT_EQ(l.tel->rect(), (Rect{25, 1, 75, 1}));
  // 37 = the 39 rows under the status line minus the two one-row fields.
  EXPECT_EQ(l.table->rect(), (Rect{25, 2, 75, 37}));
  EXPECT_EQ(l.text->rect(), (Rect{25, 39, 75, 1}));

  l.pages->ShowPage("messageBox");
  l.pages->SendToFront("messageBox");
  MemoryScreen* s = Draw(app);
  EXPECT_EQ(l.frame->rect(), (Rect{10, 5, 80, 30}));
  // The frame's border takes one cell from each side and the message's padding one more: 10+2,
  // 5+2, 80-4, 30-4.
  EXPECT_EQ(l.message->inner_rect(), (Rect{12, 7, 76, 26}));
  // The box with its centred title ...
  EXPECT_EQ(s->Text(10, 5, 1), "┌");
  // Bottom-right corner: 10 + 80 - 1 and 5 + 30 - 1.
  EXPECT_EQ(s->Text(89, 34, 1), "┘");
  // The 9-cell title is centred in 80 cells: 10 + (80 - 9) / 2 = 45, dropping the half.
  EXPECT_EQ(s->Text(45, 5, 9), " Message ");
  // ... and the main page still visible around it.
  EXPECT_EQ(s->Text(0, 1, 1), "┌");  // the contacts list's corner
  // (25 - 10) / 2 = 7, the half dropped.
  EXPECT_EQ(s->Text(7, 1, 10), " Contacts ");
  EXPECT_EQ(s->Text(25, 1, 5), "Tel: ");
  EXPECT_EQ(s->Text(25, 39, 6), "Text: ");
  // Row 2 lies above the box's top row 5, so the grid leaves it as drawn.
  EXPECT_EQ(s->Text(50, 2, 1), "─");  // the table's top border, above the box
}

TEST(LayoutTest, EightyByTwentyFourCutsTheBoxOff) {
  Layout l;
  Application app(std::make_unique<MemoryScreen>(Size{80, 24}));
  app.SetRoot(l.root, true);
  // The popup is already the last page, so showing it is enough to draw it on top.
  l.pages->ShowPage("messageBox");
  MemoryScreen* s = Draw(app);
  EXPECT_EQ(l.contacts->rect(), (Rect{0, 1, 20, 23}));
  // The columns fit exactly, but 30 rows cannot fit in 23: the zero rows get nothing, so the box
  // starts under the status line and runs past the last row.
  EXPECT_EQ(l.frame->rect(), (Rect{0, 1, 80, 30}));
  EXPECT_EQ(s->Text(0, 1, 1), "┌");
  EXPECT_EQ(s->Text(79, 1, 1), "┐");
  // Row 23 is the screen's last; the bottom border would be on row 30.
  EXPECT_EQ(s->Text(0, 23, 1), "│");  // no bottom border: cut off at the screen's edge
  EXPECT_EQ(s->Text(0, 0, 1), " ");   // the status row stays
}

TEST(LayoutTest, BoxFittedToTheAreaKeepsItsBorders) {
  Layout l;
  // With fitting on, a box larger than its area is shrunk to it instead of being cut off.
  l.grid->SetFitToArea(true);
  Application app(std::make_unique<MemoryScreen>(Size{60, 15}));
  app.SetRoot(l.root, true);
  l.pages->ShowPage("messageBox");
  MemoryScreen* s = Draw(app);
  // The whole 60 by 14 area under the status line, so both bottom corners land on row 14.
  EXPECT_EQ(l.frame->rect(), (Rect{0, 1, 60, 14}));
  EXPECT_EQ(s->Text(0, 14, 1), "└");
  EXPECT_EQ(s->Text(59, 14, 1), "┘");
  // Where it fits, it keeps its size and stays in the middle.
  app.screen()->Buffer().Resize(Size{100, 40});
  Draw(app);
  EXPECT_EQ(l.frame->rect(), (Rect{10, 5, 80, 30}));
}

TEST(LayoutTest, FlexSharesFollowTheIntegerRule) {
  struct Case {
    int total;
    std::vector<SizeSpec> items;
    std::vector<int> want;
  } cases[] = {
      {100, {{0, 1}, {0, 3}}, {25, 75}},
      {99, {{0, 1}, {0, 3}}, {24, 75}},
      {39, {{1, 0}, {0, 1}, {1, 0}}, {1, 37, 1}},
      {10, {{0, 1}, {0, 1}, {0, 1}}, {3, 3, 4}},
      {20, {{0, 1}, {80, 0}, {0, 1}}, {0, 80, 0}},
      {9, {{0, 1}, {5, 7}, {0, 1}}, {2, 5, 2}},  // a fixed size ignores its share
      {-7, {{0, 1}, {0, 1}}, {0, 0}},            // negative shares are 0
      {5, {{0, 0}, {0, 2}}, {0, 5}},
  };
  // What the fixed sizes leave is split by share, rounding down, with the last shared item taking
  // the rest: 99 at 1:3 gives 24 and 99 - 24 = 75. A negative leftover gives every share 0.
  for (const Case& c : cases) EXPECT_EQ(DistributeSizes(c.total, c.items), c.want) << c.total;
}

TEST(LayoutTest, GridTracksAndMinimumSize) {
  auto grid = std::make_shared<Grid>();
  auto a = std::make_shared<Widget>();
  auto b = std::make_shared<Widget>();
  // Column 0 is fixed at 10; the other two share the 30 cells left.
  grid->SetColumns({10, 0, -2});
  grid->SetRows({0});
  grid->AddItem(a, 0, 1, 1, 2, 0, 0, false);
  // The sixth argument asks for at least 50 columns, more than the grid's 40.
  grid->AddItem(b, 0, 0, 1, 1, 0, 50, false);  // needs a grid 50 wide
  grid->SetRect(Rect{0, 0, 40, 5});
  MemoryScreen s(Size{40, 5});
  // A rect no placement would give, so finding it unchanged shows b was skipped.
  b->SetRect(Rect{-1, -1, 0, 0});
  grid->Draw(s);
  // a spans both shared columns, so it starts at 10 and is 30 wide; the single zero row gives the
  // full height 5.
  EXPECT_EQ(a->rect(), (Rect{10, 0, 30, 5}));  // 10 + 20 of the 30 shared cells
  EXPECT_EQ(b->rect(), (Rect{-1, -1, 0, 0}));  // not placed: grid too narrow
}

TEST(LayoutTest, PagesDrawBackToFrontAndSwitch) {
  Pages pages;
  auto a = std::make_shared<TextView>();
  auto b = std::make_shared<TextView>();
  a->SetText("aaaa");
  b->SetText("bb");
  pages.AddPage("a", a, true, true);
  pages.AddPage("b", b, true, true);
  pages.SetRect(Rect{0, 0, 4, 1});
  MemoryScreen s(Size{4, 1});
  pages.Draw(s);
  s.Show();
  EXPECT_EQ(s.Row(0), "bb  ");  // b is in front and clears its area
  // The front page is the last visible one in the list.
  EXPECT_EQ(pages.front_page(), "b");
  pages.SendToFront("a");
  EXPECT_EQ(pages.front_page(), "a");
  // Only b stays visible, so a no longer counts though it is last.
  pages.SwitchToPage("b");
  EXPECT_FALSE(pages.IsVisible("a"));
  EXPECT_EQ(pages.FocusTarget(), b.get());
  pages.HidePage("b");
  EXPECT_EQ(pages.front_page(), "");
  EXPECT_EQ(pages.FocusTarget(), nullptr);
}

}  // namespace
}  // namespace ruvo::widgets

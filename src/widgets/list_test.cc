/*
 * Tests List alone and drawn by an Application on a 10 by 3 memory screen: the first-entry rule,
 * key moves and when they run the change action, MoveItem keeping the current entry, a change
 * action that adds entries from inside AddItem, Space against Alt-Space, highlighting only with
 * focus, and main texts worked out lazily for the drawn entries.
 */
#include "widgets/list.h"

#include <gtest/gtest.h>

#include <vector>

#include "terminal/memory_screen.h"
#include "widgets/application.h"

namespace ruvo::widgets {
namespace {

using terminal::MemoryScreen;

TEST(ListTest, FirstEntryRuleAndChangeOnMoves) {
  List list;
  std::vector<int> changes;
  // Set before any entry exists, so the first-entry rule is recorded.
  list.SetChangedFunc([&](int i, const std::string&, const std::string&) { changes.push_back(i); });
  EXPECT_EQ(list.current_item(), -1);
  list.AddItem("111", "", nullptr);
  EXPECT_EQ(changes, std::vector<int>{0});  // the first entry fires once
  list.AddItem("222", "", nullptr);
  list.AddItem("333", "", nullptr);
  EXPECT_EQ(changes, std::vector<int>{0});  // later entries do not
  EXPECT_EQ(list.current_item(), 0);

  struct Step {
    KeyEvent key;
    int current;
  } steps[] = {
      {KeyEvent::Named(Key::kDown), 1},   {KeyEvent::Named(Key::kDown), 2},
      {KeyEvent::Named(Key::kDown), 2},   {KeyEvent::Named(Key::kBacktab), 1},
      {KeyEvent::Named(Key::kHome), 0},   {KeyEvent::Named(Key::kEnd), 2},
      {KeyEvent::Named(Key::kUp), 1},     {KeyEvent::Named(Key::kPgUp), 0},
      {KeyEvent::Named(Key::kEscape), 0}, {KeyEvent::Char('x'), 0},
  };
  // Down on the last entry, Escape and x leave the entry in place; PgUp from 1 reaches 0 because a
  // page is at least one entry.
  for (const Step& s : steps) {
    list.HandleKey(s.key);
    EXPECT_EQ(list.current_item(), s.current) << terminal::KeyName(s.key);
  }
  // A change only when the entry actually moved.
  EXPECT_EQ(changes, (std::vector<int>{0, 1, 2, 1, 0, 2, 1, 0}));
}

TEST(ListTest, MoveItemKeepsTheCurrentEntry) {
  struct Case {
    int current, from, to;
    const char* order;
    int want_current;
  };
  const Case cases[] = {
      {1, 3, 0, "dabc", 2},  // an entry from below jumps above the current one
      {1, 1, 0, "bacd", 0},  // the current entry itself moves
      {2, 0, 3, "bcda", 1},  // an entry from above goes below
      {0, 3, 1, "adbc", 0},  // moves below the current one
      {2, 2, 2, "abcd", 2},
  };
  for (const Case& c : cases) {
    List list;
    int changes = 0;
    for (const char* main : {"a", "b", "c", "d"}) list.AddItem(main, "", nullptr);
    // Set before the change action exists, so only MoveItem could add to the count.
    list.SetCurrentItem(c.current);
    list.SetChangedFunc([&](int, const std::string&, const std::string&) { ++changes; });
    list.MoveItem(c.from, c.to);
    std::string order;
    for (int i = 0; i < list.item_count(); ++i) order += list.main_text(i);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(list.current_item(), c.want_current) << c.order;
    EXPECT_EQ(changes, 0);
  }
}

TEST(ListTest, FirstEntryActionMayAddEntries) {
  // The change action of the first entry may itself add to the list.
  List list;
  int calls = 0;
  list.SetChangedFunc([&](int, const std::string& main, const std::string&) {
    ++calls;
    // The nested AddItem makes the second entry, so the first-entry rule does not fire again and
    // calls stays 1.
    if (main == "a") list.AddItem("b", "", nullptr);
  });
  list.AddItem("a", "", nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list.item_count(), 2);
}

TEST(ListTest, SpaceRunsTheCurrentEntrysAction) {
  List list;
  std::vector<std::string> selected;
  list.AddItem("a", "", [&] { selected.push_back("a"); });
  list.AddItem("b", "", [&] { selected.push_back("b"); });
  list.HandleKey(KeyEvent::Char(' '));
  list.HandleKey(KeyEvent::Named(Key::kDown));
  list.HandleKey(KeyEvent::Char(' '));
  // Alt-Space selects nothing, so only a and b are recorded.
  list.HandleKey(KeyEvent::Char(' ', terminal::kModAlt));
  EXPECT_EQ(selected, (std::vector<std::string>{"a", "b"}));
}

TEST(ListTest, HighlightOnlyWithFocusAndOneLineEntries) {
  auto list = std::make_shared<List>();
  list->ShowSecondaryText(false);
  list->SetSelectedFocusOnly(true);
  list->AddItem("5551234", "hidden", nullptr);
  list->AddItem("5559876", "hidden", nullptr);
  auto other = std::make_shared<List>();
  Application app(std::make_unique<MemoryScreen>(terminal::Size{10, 3}));
  app.SetRoot(list, true);
  auto* s = static_cast<MemoryScreen*>(app.screen());

  // The focus goes to a list outside the tree, so this focus-only list draws without a highlight.
  app.SetFocus(other.get());
  app.Draw();
  EXPECT_EQ(s->Row(0), "5551234   ");
  EXPECT_EQ(s->Row(1), "5559876   ");  // no secondary row in between
  EXPECT_EQ(s->VisibleAt(0, 0).style.bg, terminal::colors::kBlack);

  app.SetFocus(list.get());
  app.Draw();
  // With the focus, row 0 takes the selected colors while row 1 keeps the plain background.
  EXPECT_EQ(s->VisibleAt(0, 0).style.bg, terminal::colors::kWhite);
  EXPECT_EQ(s->VisibleAt(0, 0).style.fg, terminal::colors::kBlack);
  EXPECT_EQ(s->VisibleAt(0, 1).style.bg, terminal::colors::kBlack);
}

// Entries added without a main text get it from the main-text function
// when drawn or asked for, once, and again after being forgotten.
TEST(ListTest, MainTextsAreWorkedOutForTheEntriesShown) {
  auto list = std::make_shared<List>();
  list->ShowSecondaryText(false);
  std::vector<int> asked;
  std::string suffix;
  list->SetMainTextFunc([&](int index) {
    asked.push_back(index);
    return "e" + std::to_string(index) + suffix;
  });
  // Indices 0 to 99 have no main text; index 100 gets a given one.
  for (int i = 0; i < 100; ++i) list->AddItem(std::nullopt, "", nullptr);
  list->AddItem("given", "", nullptr);
  Application app(std::make_unique<MemoryScreen>(terminal::Size{10, 3}));
  app.SetRoot(list, true);
  auto* s = static_cast<MemoryScreen*>(app.screen());

  app.Draw();
  EXPECT_EQ(s->Row(2), "e2        ");
  // Only the three drawn rows are asked for.
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
  // A second draw asks nothing more: the texts are cached.
  app.Draw();
  // End moves to 100 but asks for no text, since no change action is set.
  list->HandleKey(KeyEvent::Named(Key::kEnd));
  EXPECT_EQ(list->main_text(50), "e50");
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 50}));  // each once; "given" never

  // The offset becomes 98, so the rows show entries 98, 99 and 100.
  app.Draw();
  EXPECT_EQ(s->Row(2), "given     ");
  suffix = "'";
  // Only entry 99 is forgotten, so only it picks up the new suffix.
  list->SetMainText(99, std::nullopt);
  app.Draw();
  EXPECT_EQ(s->Row(1), "e99'      ");
  list->ForgetMainTexts();
  EXPECT_EQ(list->main_text(0), "e0'");
  EXPECT_EQ(list->main_text(100), "e100'");  // a given text is forgotten too
}

}  // namespace
}  // namespace ruvo::widgets

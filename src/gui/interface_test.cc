#include "gui/interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "gui/test_support.h"
#include "tests/support/log_capture.h"

namespace ruvo::gui {
namespace {

using fakes::FakeStore;
using fakes::Harness;
using fakes::Record;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using widgets::Key;
using widgets::KeyEvent;
using widgets::Rect;

constexpr int64_t kStamp = 1700000000000;  // 2023-11-14 22:13:20 UTC

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    tzset();
  }
};

// Two stored conversations and the log bucket.
void AddTwoConversations(FakeStore& store) {
  store.AddEmptyBucket("LOG");
  store.Add("5550001", Record("+15550001", "first a", kStamp, false));
  store.Add("5550001", Record("+15550001", "first b", kStamp + 60000, true));
  store.Add("5550002", Record("5550002", "second", kStamp, false));
}

// The rows of the table's text, as drawn, from the inside top row.
std::string TableRow(Harness& h, int row) {
  const Rect r = h.ui->message_table().rect();
  return h.screen().Text(r.x + 1, r.y + 1 + row, r.width - 2);
}

TEST_F(InterfaceTest, LayoutOf100By40) {
  Harness h({100, 40});
  AddTwoConversations(h.store);
  h.Start();
  EXPECT_EQ(h.ui->status_view().rect(), (Rect{0, 0, 100, 1}));
  EXPECT_EQ(h.ui->contacts_list().rect(), (Rect{0, 1, 25, 39}));
  EXPECT_EQ(h.ui->tel_field().rect(), (Rect{25, 1, 75, 1}));
  EXPECT_EQ(h.ui->message_table().rect(), (Rect{25, 2, 75, 37}));
  EXPECT_EQ(h.ui->text_field().rect(), (Rect{25, 39, 75, 1}));
  EXPECT_THAT(h.screen().Row(1), HasSubstr(" Contacts "));
  EXPECT_THAT(h.screen().Row(1), HasSubstr("Tel: +15550001"));
  EXPECT_THAT(h.screen().Row(2), HasSubstr(" Messages "));
  EXPECT_THAT(h.screen().Row(39), HasSubstr("Text: "));
  EXPECT_EQ(h.screen().VisibleAt(25, 1).style.fg, terminal::colors::kYellow);  // label

  // The popup: 80 x 30 in the middle of the page area, the main page around it.
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().rect(), (Rect{10, 5, 80, 30}));
  EXPECT_THAT(h.screen().Text(10, 5, 80), HasSubstr(" Message from 14/11 10:14: "));
  EXPECT_THAT(h.screen().Row(1), HasSubstr(" Contacts "));
  EXPECT_THAT(h.screen().Row(39), HasSubstr("Text: "));
  // Inside the border and a margin of one cell.
  EXPECT_EQ(h.screen().Text(12, 7, 7), "first b");
}

// On a screen smaller than the boxes, the message box and the key help
// shrink to fit, borders whole, their text wrapped and scrollable.
TEST_F(InterfaceTest, PopupAndHelpFitASmallScreen) {
  Harness h({80, 24});
  AddTwoConversations(h.store);
  h.Start();
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().rect(), (Rect{0, 1, 80, 23}));
  EXPECT_THAT(h.screen().Row(1), HasSubstr(" Message from "));
  EXPECT_EQ(h.screen().Text(0, 23, 1), "\u255a");      // its bottom border is on screen
  EXPECT_EQ(h.screen().Row(0), std::string(80, ' '));  // the status line stays
  h.Press(Key::kEscape);

  Harness small({60, 15});
  AddTwoConversations(small.store);
  small.Start();
  small.Press(Key::kF1);
  EXPECT_EQ(small.screen().Text(0, 1, 1), "\u2554");
  EXPECT_EQ(small.screen().Text(59, 14, 1), "\u255d");
  // The help is longer than the box: it scrolls.
  const std::string first = small.screen().Row(2);
  for (int i = 0; i < 20; ++i) small.Press(Key::kDown);
  EXPECT_NE(small.screen().Row(2), first);
}

TEST_F(InterfaceTest, EmptyDatabases) {
  for (bool with_log : {false, true}) {
    Harness h;
    if (with_log) h.store.AddEmptyBucket("LOG");
    h.Start();
    EXPECT_EQ(h.ui->contacts_list().item_count(), 0);
    EXPECT_EQ(h.ui->message_table().row_count(), 0);
    EXPECT_EQ(h.ui->tel_field().text(), "");
    EXPECT_EQ(h.focus(), &h.ui->contacts_list());
    EXPECT_TRUE(h.ui->conversation_map().empty());
    EXPECT_EQ(h.ui->current_conversation().with, "");
  }
}

TEST_F(InterfaceTest, LoadShowsTheFirstConversationAtItsEnd) {
  Harness h;
  AddTwoConversations(h.store);
  // A conversation the phone pushed with "+1" and the user typed without:
  // one bucket, labelled by its earliest record.
  h.store.Add("5550003", Record("15550003", "later", kStamp + 5000, true));
  h.store.Add("5550003", Record("+15550003", "earlier", kStamp, false));
  h.Start();

  const widgets::List& list = h.ui->contacts_list();
  ASSERT_EQ(list.item_count(), 3);
  EXPECT_EQ(list.main_text(0), "+15550001");
  EXPECT_EQ(list.main_text(1), "5550002");
  EXPECT_EQ(list.main_text(2), "+15550003");
  EXPECT_EQ(h.ui->conversation_map().at("5550003").texts.size(), 2u);
  EXPECT_EQ(h.ui->conversation_map().at("5550003").texts[0].msg, "earlier");

  EXPECT_EQ(h.ui->tel_field().text(), "+15550001");
  EXPECT_EQ(h.ui->current_conversation().with, "+15550001");
  EXPECT_EQ(h.ui->message_table().row_count(), 2);
  EXPECT_EQ(h.ui->message_table().selected_row(), 1);
  EXPECT_EQ(TableRow(h, 0).substr(0, 21), "14/11 10:13:  first a");
  EXPECT_EQ(h.focus(), &h.ui->contacts_list());
}

// Stored stamps beyond the clock's range (written before pushes were
// checked) load without overflow, held at the nearest end of the range.
TEST_F(InterfaceTest, StoredStampsBeyondTheClockLoadAtTheEndsOfItsRange) {
  Harness h;
  h.store.Add("5550001", Record("5550001", "far past", INT64_MIN, false));
  h.store.Add("5550001", Record("5550001", "year 10000", 253402300800000, false));
  h.store.Add("5550001", Record("5550001", "far future", INT64_MAX, false));
  h.Start();
  const auto& texts = h.ui->conversation_map().at("5550001").texts;
  ASSERT_EQ(texts.size(), 3u);
  const auto earliest = server::ClockFromTime(server::TimeFromMillis(server::kClockMinMillis));
  const auto latest = server::ClockFromTime(server::TimeFromMillis(server::kClockMaxMillis));
  EXPECT_EQ(texts[0].ts, earliest);
  EXPECT_EQ(texts[1].ts, latest);
  EXPECT_EQ(texts[2].ts, latest);
  EXPECT_LT(earliest.time_since_epoch().count(), 0);
  EXPECT_GT(latest.time_since_epoch().count(), 0);
}

TEST_F(InterfaceTest, FollowsTheEndOf200LinesIn30Rows) {
  Harness h({100, 35});  // page 34 rows: the table 32, inside its border 30
  for (int i = 1; i <= 200; ++i) {
    h.store.Add("5550001", Record("5550001", "line " + std::to_string(i), kStamp + i, false));
  }
  h.Start();
  EXPECT_EQ(h.ui->message_table().selected_row(), 199);
  EXPECT_EQ(h.ui->message_table().row_offset(), 170);
  EXPECT_THAT(TableRow(h, 0), HasSubstr("line 171 "));
  EXPECT_THAT(TableRow(h, 29), HasSubstr("line 200 "));
}

TEST_F(InterfaceTest, OwnLinesAreVioletInBothColumns) {
  Harness h;
  h.store.Add("5550001", Record("5550001", "mine", kStamp, true));
  h.store.Add("5550001", Record("5550001", "theirs", kStamp + 1, false));
  h.store.Add("5550001", Record("5550001", "last", kStamp + 2, false));
  h.Start();
  const Rect r = h.ui->message_table().rect();
  const int x = r.x + 1, y = r.y + 1;
  const terminal::Color violet = terminal::Color::Rgb(238, 130, 238);
  int message_column = -1;
  for (int c = x; c < r.x + r.width - 4 && message_column < 0; ++c) {
    if (h.screen().Text(c, y, 4) == "mine") message_column = c;
  }
  ASSERT_GT(message_column, x);
  EXPECT_EQ(h.screen().VisibleAt(x, y).style.fg, violet);               // time
  EXPECT_EQ(h.screen().VisibleAt(message_column, y).style.fg, violet);  // message
  EXPECT_EQ(h.screen().VisibleAt(x, y + 1).style.fg, terminal::colors::kWhite);
  EXPECT_EQ(h.screen().VisibleAt(x, y + 1).style.bg, terminal::colors::kBlack);
  // The selected last line is drawn differently from the lines above it.
  EXPECT_NE(h.screen().VisibleAt(x, y + 2).style, h.screen().VisibleAt(x, y + 1).style);
}

// The focus moves, each from a fresh interface.
TEST_F(InterfaceTest, FocusMoves) {
  struct Case {
    const char* name;
    bool entries;
    std::function<widgets::Widget*(Interface&)> start;
    KeyEvent key;
    std::function<widgets::Widget*(Interface&)> want;
  };
  auto list = [](Interface& ui) -> widgets::Widget* { return &ui.contacts_list(); };
  auto tel = [](Interface& ui) -> widgets::Widget* { return &ui.tel_field(); };
  auto table = [](Interface& ui) -> widgets::Widget* { return &ui.message_table(); };
  auto text = [](Interface& ui) -> widgets::Widget* { return &ui.text_field(); };
  auto view = [](Interface& ui) -> widgets::Widget* { return &ui.message_view(); };
  const KeyEvent tab = KeyEvent::Named(Key::kTab), enter = KeyEvent::Named(Key::kEnter),
                 right = KeyEvent::Named(Key::kRight);
  const Case cases[] = {
      {"list Tab", true, list, tab, text},
      {"list Enter", true, list, enter, list},
      {"list Right", true, list, right, table},
      {"empty list Tab", false, list, tab, tel},
      {"empty list Enter", false, list, enter, tel},
      {"empty list Right", false, list, right, tel},
      {"tel Tab", true, tel, tab, list},
      {"text Tab", true, text, tab, tel},
      {"table Tab", true, table, tab, list},
      {"table Enter", true, table, enter, view},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.entries) AddTwoConversations(h.store);
    h.Start();
    // Move to the second entry, so that "shown" is visible in the result.
    if (c.entries) h.Press(Key::kDown);
    h.Focus(*c.start(*h.ui));
    h.Press(c.key);
    EXPECT_EQ(h.focus(), c.want(*h.ui));
    if (c.entries && c.start(*h.ui) == list(*h.ui)) {
      EXPECT_EQ(h.ui->current_conversation().with, "5550002");
      EXPECT_EQ(h.ui->tel_field().text(), "5550002");
    }
  }
}

TEST_F(InterfaceTest, TabFromTextEmptiesTel) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.Focus(h.ui->text_field());
  h.Type("draft");
  h.Press(Key::kTab);
  EXPECT_EQ(h.ui->tel_field().text(), "");
  EXPECT_EQ(h.ui->text_field().text(), "draft");
  EXPECT_EQ(h.ui->current_conversation().with, "+15550001");  // still the recipient
}

TEST_F(InterfaceTest, PopupOpensOnEnterAndClosesOnEscape) {
  Harness h;
  AddTwoConversations(h.store);
  h.store.Add("5550001", Record("+15550001", "see [red]this[-]", kStamp + 120000, false));
  h.Start();
  h.Focus(h.ui->message_table());
  h.Press(Key::kUp);
  h.Press(Key::kEnter);
  EXPECT_TRUE(h.ui->page_stack().IsVisible(kPopupPage));
  EXPECT_EQ(h.ui->message_frame().title(), " Message from 14/11 10:14: ");
  EXPECT_EQ(h.ui->message_view().text(), "first b");
  // The keys of the main page do nothing while the popup is open.
  h.Press(Key::kTab);
  EXPECT_EQ(h.focus(), &h.ui->message_view());

  h.Press(Key::kEscape);
  EXPECT_FALSE(h.ui->page_stack().IsVisible(kPopupPage));
  EXPECT_TRUE(h.ui->page_stack().IsVisible(kMainPage));
  EXPECT_EQ(h.focus(), &h.ui->message_table());

  // Style tags apply in the popup; the title keeps its "from" form.
  h.Press(Key::kDown);
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().title(), " Message from 14/11 10:15: ");
  const Rect f = h.ui->message_frame().rect();
  EXPECT_EQ(h.screen().Text(f.x + 2, f.y + 2, 8), "see this");
  EXPECT_EQ(h.screen().VisibleAt(f.x + 6, f.y + 2).style.fg, terminal::colors::kRed);
}

TEST_F(InterfaceTest, PopupOfAnEmptyConversation) {
  Harness h;
  h.Start();
  h.Focus(h.ui->tel_field());
  h.Type("5550009");
  h.Press(Key::kEnter);  // the first entry: its empty conversation is shown
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().title(), " Message from ");
  EXPECT_EQ(h.ui->message_view().text(), "");
}

// Digits and a leading "+" make a number; letters begin a name to search
// for. The two never mix.
TEST_F(InterfaceTest, TelFieldTakesDigitsAndALeadingPlusOrAName) {
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"1a +2b3", "123"},
      {"a1 +2b3", "a b"},
      {"Jurgen Muller-O'Neil 7", "Jurgen Muller-O'Neil "},
      {"+44 7700 900123", "+447700900123"},
      {"++1", "+1"},
      {"4+4", "44"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.Start();
    h.Focus(h.ui->tel_field());
    h.Type(c.typed);
    EXPECT_EQ(h.ui->tel_field().text(), c.want) << c.typed;
    // A bracketed paste keeps what typing would.
    h.Press(Key::kCtrlU);
    h.Press(KeyEvent::Paste(c.typed));
    EXPECT_EQ(h.ui->tel_field().text(), c.want) << c.typed;
  }
  // The field's own paste command passes no character: refused.
  Harness h;
  h.Start();
  h.OnLoop([&] { h.ui->tel_field().SetClipboard([] { return std::string("5551234"); }); });
  h.Focus(h.ui->tel_field());
  h.Press(KeyEvent::Named(Key::kCtrlV, terminal::kModCtrl));
  EXPECT_EQ(h.ui->tel_field().text(), "");
}

TEST_F(InterfaceTest, EnterInEmptyTelTakesTheCurrentEntry) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.Press(Key::kDown);  // shows 5550002
  h.Focus(h.ui->text_field());
  h.Press(Key::kTab);  // empties tel_field
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->tel_field().text(), "5550002");
  EXPECT_EQ(h.ui->current_conversation().with, "5550002");
  EXPECT_EQ(h.ui->contacts_list().item_count(), 2);
  EXPECT_EQ(h.focus(), &h.ui->tel_field());
}

TEST_F(InterfaceTest, SendToANewNumber) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.Focus(h.ui->tel_field());
  h.Press(Key::kCtrlU);  // clear what the load put there
  h.Type("5559999");
  h.Press(Key::kEnter);
  // A new entry at the end; it becomes the current one and its (empty)
  // conversation is shown: list, table and recipient agree.
  ASSERT_EQ(h.ui->contacts_list().item_count(), 3);
  EXPECT_EQ(h.ui->contacts_list().main_text(2), "5559999");
  EXPECT_EQ(h.ui->contacts_list().current_item(), 2);
  EXPECT_EQ(h.ui->current_conversation().with, "5559999");
  EXPECT_EQ(h.ui->message_table().row_count(), 0);

  // Enter moved on to the text: what is typed next is the message.
  EXPECT_EQ(h.focus(), &h.ui->text_field());
  EXPECT_EQ(h.ui->tel_field().text(), "5559999");
  h.OnLoop([&] { h.ui->status_view().SetText("old status"); });
  h.Type("hello there");
  h.now += std::chrono::hours(2);
  h.Press(Key::kEnter);

  ASSERT_EQ(h.sender.sent().size(), 1u);
  EXPECT_EQ(h.sender.sent()[0].number, "5559999");
  EXPECT_EQ(h.sender.sent()[0].text, "hello there");
  EXPECT_EQ(h.sender.sent()[0].tries, 0);
  ASSERT_EQ(h.store.recorded().size(), 1u);
  EXPECT_TRUE(h.store.recorded()[0].sent);
  EXPECT_EQ(h.store.recorded()[0].number, "5559999");
  EXPECT_EQ(h.store.recorded()[0].at, h.now);

  EXPECT_EQ(h.ui->text_field().text(), "");
  EXPECT_EQ(h.ui->status_view().text(), "");
  EXPECT_EQ(h.ui->message_table().row_count(), 1);
  EXPECT_EQ(h.ui->message_table().selected_row(), 0);
  EXPECT_EQ(h.ui->conversation_map().at("5559999").texts.size(), 1u);
  EXPECT_THAT(TableRow(h, 0), HasSubstr("15/11 12:13:  hello there"));
}

TEST_F(InterfaceTest, TypingAKnownNumberSelectsItsEntry) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.Focus(h.ui->tel_field());
  h.Press(Key::kCtrlU);
  h.Type("5550002");
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->contacts_list().item_count(), 2);
  EXPECT_EQ(h.ui->contacts_list().current_item(), 1);
  EXPECT_EQ(h.ui->message_table().row_count(), 1);
  // Another spelling of a known number opens that conversation; the typed
  // number stays the recipient.
  EXPECT_EQ(h.focus(), &h.ui->text_field());
  h.Focus(h.ui->tel_field());
  h.Press(Key::kCtrlU);
  h.Type("5550001");  // the entry is "+15550001"
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->contacts_list().item_count(), 2);
  EXPECT_EQ(h.ui->contacts_list().current_item(), 0);
  EXPECT_EQ(h.ui->message_table().row_count(), 2);
  EXPECT_EQ(h.ui->current_conversation().with, "5550001");
}

// Pushes and sends whose numbers share a conversation key go to one entry,
// during the run as after a restart.
TEST_F(InterfaceTest, OneEntryPerConversation) {
  Harness h;
  h.Start();
  h.sender.Push("+15551234567", h.now, "pushed with +1");
  h.sender.Push("5551234567", h.now, "pushed without");
  h.Focus(h.ui->tel_field());
  h.Press(Key::kCtrlU);
  h.Type("15551234567");
  h.Press(Key::kEnter);
  h.Focus(h.ui->text_field());
  h.Type("sent to eleven digits");
  h.Press(Key::kEnter);
  ASSERT_EQ(h.ui->contacts_list().item_count(), 1);
  EXPECT_EQ(h.ui->contacts_list().main_text(0), "+15551234567");
  EXPECT_EQ(h.ui->conversation_map().at("5551234567").texts.size(), 3u);
  EXPECT_EQ(h.ui->message_table().row_count(), 3);
  ASSERT_EQ(h.sender.sent().size(), 1u);
  EXPECT_EQ(h.sender.sent()[0].number, "15551234567");
}

TEST_F(InterfaceTest, PasteIntoTextSendsNothingUntilEnter) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.Focus(h.ui->text_field());
  h.Press(KeyEvent::Paste("line one\rline two"));
  EXPECT_TRUE(h.sender.sent().empty());
  EXPECT_EQ(h.ui->text_field().text(), "line one\nline two");
  EXPECT_THAT(h.screen().Row(39), HasSubstr("Text: line one\u21B5line two"));
  h.Press(Key::kEnter);
  ASSERT_EQ(h.sender.sent().size(), 1u);
  EXPECT_EQ(h.sender.sent()[0].text, "line one\nline two");
  // In the table the line break is an arrow; in the popup a line break.
  EXPECT_THAT(TableRow(h, 2), HasSubstr("line one\u21B5line two"));
  EXPECT_THAT(TableRow(h, 2), Not(HasSubstr("\uFFFD")));
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  const Rect f = h.ui->message_frame().rect();
  EXPECT_EQ(h.screen().Text(f.x + 2, f.y + 2, 8), "line one");
  EXPECT_EQ(h.screen().Text(f.x + 2, f.y + 3, 8), "line two");
}

TEST_F(InterfaceTest, HelpShowsTheKeysOfTheFocusedWidget) {
  struct Case {
    const char* name;
    std::function<widgets::Widget*(Interface&)> focus;
    const char* says;
  } cases[] = {
      {"list", [](Interface& ui) -> widgets::Widget* { return &ui.contacts_list(); }, "Contacts:"},
      {"tel", [](Interface& ui) -> widgets::Widget* { return &ui.tel_field(); }, "Tel: the number"},
      {"table", [](Interface& ui) -> widgets::Widget* { return &ui.message_table(); },
       "Messages of"},
      {"text", [](Interface& ui) -> widgets::Widget* { return &ui.text_field(); },
       "Text: the message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    AddTwoConversations(h.store);
    h.Start();
    widgets::Widget* focus = c.focus(*h.ui);
    h.Focus(*focus);
    h.Press(Key::kF1);
    EXPECT_TRUE(h.ui->page_stack().IsVisible(kHelpPage));
    EXPECT_EQ(h.focus(), &h.ui->help_view());
    EXPECT_THAT(h.ui->help_view().text(), HasSubstr(c.says));
    EXPECT_THAT(h.ui->help_view().text(), HasSubstr("Ctrl-C"));
    bool drawn = false;
    for (int y = 0; y < 40; ++y)
      drawn = drawn || h.screen().Row(y).find(c.says) != std::string::npos;
    EXPECT_TRUE(drawn);
    // Keys meant for the main page do nothing while it is open.
    h.Press(Key::kTab);
    h.Type("x");
    EXPECT_EQ(h.focus(), &h.ui->help_view());
    h.Press(Key::kEscape);
    EXPECT_FALSE(h.ui->page_stack().IsVisible(kHelpPage));
    EXPECT_EQ(h.focus(), focus);
    EXPECT_EQ(h.ui->text_field().text(), "");
  }

  // Over the message popup: Escape closes the help, the popup stays.
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  h.Press(Key::kF1);
  EXPECT_THAT(h.ui->help_view().text(), HasSubstr("close the message"));
  h.Press(Key::kEscape);
  EXPECT_TRUE(h.ui->page_stack().IsVisible(kPopupPage));
  EXPECT_EQ(h.focus(), &h.ui->message_view());
  h.Press(Key::kEscape);
  EXPECT_FALSE(h.ui->page_stack().IsVisible(kPopupPage));
}

TEST_F(InterfaceTest, FailedSendKeepsTheText) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.sender.FailWith("Submit: connection refused");
  h.Focus(h.ui->text_field());
  h.Type("again");
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->status_view().text(), "Submit: connection refused");
  EXPECT_EQ(h.ui->text_field().text(), "again");
  EXPECT_TRUE(h.store.recorded().empty());
  EXPECT_EQ(h.ui->message_table().row_count(), 2);
  EXPECT_THAT(h.screen().Row(0), HasSubstr("Submit: connection refused"));
}

TEST_F(InterfaceTest, NoRecipientAndNonEnterKeys) {
  Harness h;
  h.Start();
  h.Focus(h.ui->text_field());
  h.Press(Key::kEnter);  // empty field: nothing
  EXPECT_EQ(h.ui->status_view().text(), "");
  h.Type("hi");
  for (Key key : {Key::kEnter, Key::kEscape, Key::kBacktab}) {
    h.Focus(h.ui->text_field());
    h.Press(key);
    EXPECT_EQ(h.ui->status_view().text(), "Choose a recipient");
    EXPECT_EQ(h.ui->text_field().text(), "hi");
  }
  EXPECT_TRUE(h.sender.sent().empty());

  // With a recipient, Escape sends nothing and only empties the status.
  Harness g;
  AddTwoConversations(g.store);
  g.Start();
  g.Focus(g.ui->text_field());
  g.Type("hi");
  g.OnLoop([&] { g.ui->status_view().SetText("log line"); });
  g.Press(Key::kEscape);
  EXPECT_EQ(g.ui->status_view().text(), "");
  EXPECT_EQ(g.ui->text_field().text(), "hi");
  EXPECT_TRUE(g.sender.sent().empty());
}

using ::ruvo::testing::LogCapture;

TEST_F(InterfaceTest, RecordFailureAfterSendIsReportedNotHidden) {
  auto log = LogCapture::Install();
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.store.FailRecordWith("commit: disk full");
  h.Focus(h.ui->text_field());
  h.Type("kept?");
  h.Press(Key::kEnter);
  EXPECT_EQ(h.sender.sent().size(), 1u);
  // The SMS left the phone: the line is shown and the field empties...
  EXPECT_EQ(h.ui->message_table().row_count(), 3);
  EXPECT_EQ(h.ui->text_field().text(), "");
  // ...but the user learns it was not saved.
  EXPECT_EQ(h.ui->status_view().text(), "commit: disk full");
  EXPECT_THAT(log->All(), HasSubstr("Error: commit: disk full"));
  EXPECT_THAT(log->All(), HasSubstr("Trace: successful message send to +15550001"));
  log->Uninstall();
}

// An error of a send stays on the status line until a send succeeds, and no
// longer: whether the phone refused it or the disk did not keep it.
TEST_F(InterfaceTest, ASendErrorIsReplacedOnceASendSucceeds) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  for (bool phone : {true, false}) {
    if (phone) {
      h.sender.FailWith("Submit: connection refused");
    } else {
      h.store.FailRecordWith("No space left on device");
    }
    h.Focus(h.ui->text_field());
    h.Type("one");
    h.Press(Key::kEnter);
    const std::string error = phone ? "Submit: connection refused" : "No space left on device";
    EXPECT_EQ(h.ui->status_view().text(), error);
    h.sender.FailWith("");
    h.store.FailRecordWith("");
    h.Focus(h.ui->text_field());
    if (phone) h.ui->text_field().SetText("");
    h.Type("two");
    h.Press(Key::kEnter);
    EXPECT_EQ(h.ui->status_view().text(), "") << error;
    EXPECT_THAT(h.screen().Row(0), Not(HasSubstr(error)));
  }
}

// A failed push's error (shown through the log) leaves the status line once
// a push is stored again, also when that push is a repeat of a stored one,
// which shows no line of its own; an error of anything else stays.
TEST_F(InterfaceTest, APushErrorIsReplacedOnceAPushSucceedsEvenARepeat) {
  Harness h;
  h.Start();
  const auto show_line = [&h](const std::string& text) {
    h.log_lines->Send({text, std::chrono::steady_clock::now()});
    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status != text && std::chrono::steady_clock::now() < deadline) {
      h.OnLoop([&] { status = h.ui->status_view().text(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(status, text);
  };
  const std::string error = "write: no space left on device";
  h.sender.PushOutcome(Error(error));
  show_line("2026/12/17 08:15:55 Error: " + error);
  h.sender.PushOutcome(OkStatus());  // the phone's repeat of a stored push
  EXPECT_EQ(h.ui->status_view().text(), "");

  h.sender.PushOutcome(Error(error));
  show_line("2026/12/17 08:15:56 Error: " + error);
  show_line("2026/12/17 08:15:57 Error: discovery: no RestSMS found");
  h.sender.PushOutcome(OkStatus());
  EXPECT_EQ(h.ui->status_view().text(), "2026/12/17 08:15:57 Error: discovery: no RestSMS found");
  EXPECT_TRUE(h.Stop().ok());
}

TEST_F(InterfaceTest, FailedSendIsLogged) {
  auto log = LogCapture::Install();
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.sender.FailWith("Submit: timeout");
  h.Focus(h.ui->text_field());
  h.Type("x");
  h.Press(Key::kEnter);
  EXPECT_THAT(log->All(), HasSubstr("Error: sending message: Submit: timeout"));
  log->Uninstall();
}

TEST_F(InterfaceTest, ReceivedMessages) {
  auto log = LogCapture::Install();
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  const system_clock::time_point at = h.now + std::chrono::minutes(1);

  // From the number on show: a new last line, selected.
  h.sender.Push("+15550001", at, "twenty-five bytes of text");
  EXPECT_EQ(h.ui->message_table().row_count(), 3);
  EXPECT_EQ(h.ui->message_table().selected_row(), 2);
  EXPECT_THAT(TableRow(h, 2), HasSubstr("twenty-five bytes of text"));
  EXPECT_EQ(h.ui->status_view().text(), "Received message from +15550001");
  EXPECT_THAT(log->All(), HasSubstr("Trace: received: From: +15550001, At: 2023-11-14 "
                                    "22:14:20 +0000 UTC, Msg: twenty-fiv"));
  EXPECT_THAT(log->All(), Not(HasSubstr("twenty-five")));

  // From another known number: only that conversation changes.
  h.sender.Push("5550002", at, "other");
  EXPECT_EQ(h.ui->message_table().row_count(), 3);
  EXPECT_EQ(h.ui->conversation_map().at("5550002").texts.size(), 2u);
  EXPECT_EQ(h.ui->contacts_list().item_count(), 2);
  EXPECT_EQ(h.ui->status_view().text(), "Received message from 5550002");

  // From a new number: a new entry at the end.
  h.sender.Push("+447700900", at, "new");
  ASSERT_EQ(h.ui->contacts_list().item_count(), 3);
  EXPECT_EQ(h.ui->contacts_list().main_text(2), "+447700900");
  EXPECT_EQ(h.ui->current_conversation().with, "+15550001");
  log->Uninstall();
}

// Sends made outside the screen (a script through the control socket).
TEST_F(InterfaceTest, SentElsewhereJoinsItsConversation) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  const system_clock::time_point at = h.now + std::chrono::minutes(1);

  // To the number on show: a new own last line, selected; nothing recorded
  // here (the sender recorded it) and the status line left alone.
  const std::string status = h.ui->status_view().text();
  h.ui->OnSent("+15550001", at, "from a script");
  EXPECT_EQ(h.ui->message_table().row_count(), 3);
  EXPECT_EQ(h.ui->message_table().selected_row(), 2);
  EXPECT_THAT(TableRow(h, 2), HasSubstr("from a script"));
  EXPECT_TRUE(h.ui->current_conversation().texts.back().me);
  EXPECT_TRUE(h.store.recorded().empty());
  EXPECT_EQ(h.ui->status_view().text(), status);

  // To another known number: only that conversation changes.
  h.ui->OnSent("5550002", at, "to the other");
  EXPECT_EQ(h.ui->message_table().row_count(), 3);
  ASSERT_EQ(h.ui->conversation_map().at("5550002").texts.size(), 2u);
  EXPECT_TRUE(h.ui->conversation_map().at("5550002").texts.back().me);

  // To a new number: a new entry at the end, the view stays.
  h.ui->OnSent("+447700900", at, "new");
  ASSERT_EQ(h.ui->contacts_list().item_count(), 3);
  EXPECT_EQ(h.ui->contacts_list().main_text(2), "+447700900");
  EXPECT_EQ(h.ui->current_conversation().with, "+15550001");
}

// A send from elsewhere is keyed by its conversation, as a push is: another
// spelling of the number on show joins it, and the first entry of an empty
// list shows its line once.
TEST_F(InterfaceTest, SentElsewhereUnderAnotherSpellingOrIntoAnEmptyList) {
  {
    Harness h;
    AddTwoConversations(h.store);
    h.Start();
    h.ui->OnSent("5550001", h.now, "spelt short");
    EXPECT_EQ(h.ui->contacts_list().item_count(), 2);
    EXPECT_EQ(h.ui->message_table().row_count(), 3);
    EXPECT_THAT(TableRow(h, 2), HasSubstr("spelt short"));
    EXPECT_EQ(h.ui->conversation_map().at("5550001").texts.size(), 3u);
  }
  {
    Harness h;
    h.Start();
    h.ui->OnSent("+15550007", h.now, "first");
    EXPECT_EQ(h.ui->contacts_list().item_count(), 1);
    EXPECT_EQ(h.ui->current_conversation().texts.size(), 1u);
    EXPECT_EQ(h.ui->message_table().row_count(), 1);
  }
}

// Only the conversation on show is read at start; another is read once,
// when first shown, and a push into it before then comes after its stored
// lines.
TEST_F(InterfaceTest, ConversationsAreReadWhenFirstUsed) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  EXPECT_EQ(h.store.line_reads("5550001"), 1);
  EXPECT_EQ(h.store.line_reads("5550002"), 0);
  EXPECT_EQ(h.ui->contacts_list().main_text(1), "5550002");

  h.sender.Push("5550002", h.now, "pushed");
  EXPECT_EQ(h.store.line_reads("5550002"), 0);  // a push reads nothing
  h.Press(widgets::Key::kDown);
  EXPECT_EQ(h.ui->current_conversation().with, "5550002");
  ASSERT_EQ(h.ui->message_table().row_count(), 2);
  EXPECT_THAT(TableRow(h, 0), HasSubstr("second"));
  EXPECT_THAT(TableRow(h, 1), HasSubstr("pushed"));
  EXPECT_EQ(h.store.line_reads("5550002"), 1);
}

// A long conversation with runs of equal stamps: its lines keep their
// stored order, a push while the user is at its top is appended without
// moving the selection or the view (End shows it), and the popup opens on a
// line far from the end.
TEST_F(InterfaceTest, LongConversationPushWhileAtTheTopAndPopupFarFromTheEnd) {
  Harness h;
  constexpr int kLines = 500;
  for (int i = 0; i < kLines; ++i) {
    h.store.Add("5550001", Record("5550001", "line " + std::to_string(i),
                                  kStamp + int64_t{i / 7} * 1000, false));
  }
  h.Start();
  h.Focus(h.ui->message_table());
  h.Press(Key::kHome);
  for (int row = 0; row < 10; ++row) {
    EXPECT_THAT(TableRow(h, row), HasSubstr("line " + std::to_string(row) + " ")) << row;
  }

  h.sender.Push("5550001", h.now, "pushed");
  EXPECT_EQ(h.ui->message_table().row_count(), kLines + 1);
  EXPECT_EQ(h.ui->message_table().selected_row(), 0);
  EXPECT_THAT(TableRow(h, 0), HasSubstr("line 0 "));
  EXPECT_EQ(h.ui->status_view().text(), "New message from 5550001 \u2014 End to see it");
  h.Press(Key::kEnd);
  EXPECT_EQ(h.ui->message_table().selected_row(), kLines);
  EXPECT_EQ(h.ui->conversation_map().at("5550001").texts.size(), size_t{kLines + 1});
  EXPECT_EQ(h.ui->current_conversation().texts.size(), size_t{kLines + 1});

  h.Press(Key::kHome);
  h.Press(Key::kDown);
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_view().text(), "line 1");
  h.Press(Key::kEscape);
  h.Press(Key::kEnd);
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_view().text(), "pushed");
}

// The table reading stored rows on demand, a chunk at a time with only a
// few chunks kept: a conversation far longer than what is kept, equal stamps
// across a chunk boundary, a push while the user is far up, and the popup
// on a row that is no longer kept.
TEST_F(InterfaceTest, RowsOnDemandLongerThanAnyCache) {
  Harness h;
  h.store.ServeRowsOnDemand();
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) {
    // Runs of 10 equal stamps, one of them across the boundary at row 64.
    const int64_t stamp = kStamp + int64_t{(i + 5) / 10} * 1000;
    h.store.Add("5550001", Record("5550001", "line " + std::to_string(i), stamp, i % 3 == 0));
  }
  h.Start();
  const int shown = h.ui->message_table().rect().height - 2;  // inside the border
  EXPECT_EQ(h.ui->message_table().row_count(), kLines);
  EXPECT_THAT(TableRow(h, shown - 1), HasSubstr("line 2999"));
  // Showing the end read a chunk or two, not the conversation.
  EXPECT_LE(h.store.rows_read(), 2 * LinesOnDemand::kChunkRows);

  h.Focus(h.ui->message_table());
  h.Press(Key::kHome);
  for (int row = 0; row < shown; ++row) {
    EXPECT_THAT(TableRow(h, row), HasSubstr("line " + std::to_string(row) + " ")) << row;
  }
  // Page by page to row 60, where the run of equal stamps 55..64 crosses
  // into the next chunk: stored order kept.
  for (int i = 0; i < 60; ++i) h.Press(Key::kDown);
  const int offset = h.ui->message_table().row_offset();
  for (int row = 0; row < shown; ++row) {
    EXPECT_THAT(TableRow(h, row), HasSubstr("line " + std::to_string(offset + row) + " ")) << row;
  }

  // A push while far up: appended after the stored rows, row numbers stay.
  h.sender.Push("5550001", h.now, "pushed while up");
  EXPECT_EQ(h.ui->message_table().row_count(), kLines + 1);
  h.Press(Key::kEnd);
  EXPECT_THAT(TableRow(h, shown - 1), HasSubstr("pushed while up"));
  EXPECT_THAT(TableRow(h, shown - 2), HasSubstr("line 2999"));

  // Far down through many chunks, so that the first one is dropped, then
  // back to row 1 and its popup.
  h.Press(Key::kHome);
  for (int i = 0; i < 40; ++i) h.Press(Key::kPgDn);
  h.Press(Key::kHome);
  h.Press(Key::kDown);
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_view().text(), "line 1");
  h.Press(Key::kEscape);
  EXPECT_LT(h.store.rows_read(), size_t{kLines});
}

TEST_F(InterfaceTest, FirstPushIntoAnEmptyList) {
  Harness h;
  h.Start();
  h.sender.Push("+15550007", h.now, "hello");
  EXPECT_EQ(h.ui->contacts_list().item_count(), 1);
  EXPECT_EQ(h.ui->tel_field().text(), "+15550007");
  EXPECT_EQ(h.ui->current_conversation().texts.size(), 1u);
  EXPECT_EQ(h.ui->message_table().row_count(), 1);
  EXPECT_THAT(TableRow(h, 0), HasSubstr("hello"));
}

TEST_F(InterfaceTest, HostileTextIsDrawnWithReplacements) {
  Harness h;
  h.Start();
  const std::string hostile =
      "a\x1b]0;owned\x07"
      "b\x1b[31mc\r\n\x9b"
      "2Jd\x7f\xe2\x80\xae"
      "e";
  h.sender.Push("5550001", h.now, hostile);
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);  // and in the popup
  const terminal::CellBuffer& cells = h.screen().Visible();
  bool replaced = false;
  for (int y = 0; y < cells.size().height; ++y) {
    for (int x = 0; x < cells.size().width; ++x) {
      for (unsigned char c : cells.At(x, y).text) {
        ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "control byte at " << x << "," << y;
      }
      replaced = replaced || cells.At(x, y).text == "\xef\xbf\xbd";
    }
  }
  EXPECT_TRUE(replaced);
  EXPECT_THAT(TableRow(h, 0), HasSubstr("a"));
}

TEST_F(InterfaceTest, TerminalThatCannotBeUsed) {
  fakes::FakeStore store;
  fakes::FakeSender sender;
  auto screen = std::make_unique<terminal::MemoryScreen>();
  screen->FailInit("open /dev/tty: no such device");
  Interface::Options options;
  options.screen = std::move(screen);
  auto lines = std::make_shared<logfilter::StatusLines>(12);
  auto ui = Interface::Build(store, sender, lines, std::move(options));
  Status status = ui->Run();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "open /dev/tty: no such device");
  lines->Close();
}

TEST_F(InterfaceTest, ConcurrentPushesAllArrive) {
  Harness h;
  h.Start();
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> pushers;
  pushers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) {
        h.sender.Push(i % 2 == 0 ? "5550100" : "5550" + std::to_string(200 + t), h.now,
                      "m" + std::to_string(i));
      }
    });
  }
  for (auto& p : pushers) p.join();
  size_t lines = 0;
  int entries = 0;
  h.OnLoop([&] {
    for (const auto& [number, conversation] : h.ui->conversation_map()) {
      lines += conversation.texts.size();
    }
    entries = h.ui->contacts_list().item_count();
  });
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(entries, 1 + kThreads);
  EXPECT_TRUE(h.Stop().ok());
}

TEST_F(InterfaceTest, StatusLineFollowsTheLog) {
  Harness h;
  h.Start();
  const auto wait_for_status = [&h](const std::string& want) {
    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status != want && std::chrono::steady_clock::now() < deadline) {
      h.OnLoop([&] { status = h.ui->status_view().text(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
  };
  for (int i = 1; i <= 30; ++i) {
    h.log_lines->Send({"line " + std::to_string(i), std::chrono::steady_clock::now()});
  }
  // The feeder hands the lines over in order; wait for the last one.
  EXPECT_EQ(wait_for_status("line 30"), "line 30");

  // A line logged before the interface's own news arrives after it (the
  // store held it back): the news stays; a line logged later replaces it.
  const auto logged_before = std::chrono::steady_clock::now();
  h.sender.Push("+15550001", h.now, "news");
  h.log_lines->Send({"stale line", logged_before});
  const auto watch_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < watch_until) {
    std::string status;
    h.OnLoop([&] { status = h.ui->status_view().text(); });
    ASSERT_EQ(status, "Received message from +15550001");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  h.log_lines->Send({"fresh line", std::chrono::steady_clock::now()});
  EXPECT_EQ(wait_for_status("fresh line"), "fresh line");
  EXPECT_TRUE(h.Stop().ok());
}

TEST_F(InterfaceTest, CtrlCEndsTheLoopFromThePopup) {
  Harness h;
  AddTwoConversations(h.store);
  h.Start();
  h.screen().InjectKey(KeyEvent::Named(Key::kRight));  // list -> table
  h.screen().InjectKey(KeyEvent::Named(Key::kEnter));  // popup
  bool popup = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!popup && std::chrono::steady_clock::now() < deadline) {
    h.OnLoop([&] { popup = h.ui->page_stack().IsVisible(kPopupPage); });
  }
  ASSERT_TRUE(popup);
  EXPECT_TRUE(h.Stop().ok());
  // After the loop ended a push returns at once and changes nothing.
  h.sender.Push("5550001", h.now, "late");
  EXPECT_EQ(h.ui->conversation_map().at("5550001").texts.size(), 2u);
}

// The labels of the list, in order.
std::vector<std::string> Labels(Harness& h) {
  std::vector<std::string> labels;
  h.OnLoop([&] {
    for (int i = 0; i < h.ui->contacts_list().item_count(); ++i) {
      labels.push_back(h.ui->contacts_list().main_text(i));
    }
  });
  return labels;
}
using Strings = std::vector<std::string>;

class UnreadTest : public InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("ruvo-gui-unread-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(UnreadTest, CountsUntilShownAndAcrossARestart) {
  const std::string path = dir_ / "ruvo.db.state";
  {
    Harness h;
    AddTwoConversations(h.store);
    h.settings.unread = true;
    h.unread_path = path;
    h.Start();
    // The conversation on show counts nothing; another one counts.
    h.sender.Push("+15550001", h.now, "seen");
    h.sender.Push("5550002", h.now, "one");
    h.sender.Push("5550002", h.now, "two");
    h.sender.Push("5550003", h.now, "new");
    EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002 (2)", "5550003 (1)"}));
    EXPECT_THAT(h.screen().Row(3), HasSubstr("5550002 (2)"));
    // Passing over it in the list keeps it; going to read it clears it.
    h.Press(Key::kDown);
    EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002 (2)", "5550003 (1)"}));
    h.Press(Key::kTab);
    EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002", "5550003 (1)"}));
    h.Press(Key::kTab);
    h.sender.Push("+15550001", h.now, "while away");
    EXPECT_EQ(Labels(h), (Strings{"+15550001 (1)", "5550002", "5550003 (1)"}));
  }
  // The counts survive a restart; the store is left as it is.
  Harness h;
  AddTwoConversations(h.store);
  h.store.Add("5550003", Record("5550003", "new", kStamp, false));
  h.settings.unread = true;
  h.unread_path = path;
  h.Start();
  // The first entry is shown at start; its count goes once it has been on
  // show for two seconds.
  EXPECT_EQ(Labels(h), (Strings{"+15550001 (1)", "5550002", "5550003 (1)"}));
  EXPECT_EQ(h.ui->current_conversation().with, "+15550001");
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  h.OnLoop([] {});
  EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002", "5550003 (1)"}));
  EXPECT_EQ(h.ui->unread_counts(), (userstate::UnreadCounts{{"5550003", 1}}));
  EXPECT_EQ(*userstate::LoadUnreadCounts(path), (userstate::UnreadCounts{{"5550003", 1}}));
}

// The list kept from the last run is the first frame; the store's list
// replaces it before any key, and counts of conversations missing from the
// kept list survive.
TEST_F(UnreadTest, ListKeptFromTheLastRunIsReplacedByTheStoresList) {
  const std::string path = dir_ / "ruvo.db.state";
  ASSERT_TRUE(userstate::SaveUnreadCounts(path, userstate::UnreadCounts{{"5550003", 2}}).ok());
  const std::vector<server::ConversationHead> kept = {{"5550001", "+15550001", kStamp, 0},
                                                      {"5550009", "5550009", kStamp, 0}};
  {
    FakeStore store;
    AddTwoConversations(store);
    store.Add("5550003", Record("5550003", "new", kStamp, false));
    store.remembered = kept;
    fakes::FakeSender sender;
    Interface::Options options;
    options.screen = std::make_unique<terminal::MemoryScreen>(terminal::Size{100, 40});
    options.settings.unread = true;
    options.unread_path = path;
    auto lines = std::make_shared<logfilter::StatusLines>(12);
    auto ui = Interface::Build(store, sender, lines, std::move(options));
    ui->app().Draw();
    widgets::List& list = ui->contacts_list();
    ASSERT_EQ(list.item_count(), 2);
    EXPECT_EQ(list.main_text(1), "5550009");
    EXPECT_EQ(ui->unread_counts(), (userstate::UnreadCounts{{"5550003", 2}}));

    ui->CheckConversations();
    ASSERT_EQ(list.item_count(), 3);
    EXPECT_EQ(list.main_text(1), "5550002");
    EXPECT_EQ(list.main_text(2), "5550003 (2)");
    EXPECT_EQ(ui->tel_field().text(), "+15550001");
    EXPECT_EQ(ui->message_table().row_count(), 2);
    lines->Close();
  }
  // Run() checks right after the first frame.
  Harness h;
  AddTwoConversations(h.store);
  h.store.remembered = kept;
  h.Start();
  EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002"}));
}

TEST_F(UnreadTest, OffByDefaultAndNothingWritten) {
  Harness h;
  AddTwoConversations(h.store);
  h.unread_path = dir_ / "ruvo.db.state";
  h.Start();
  h.sender.Push("5550002", h.now, "one");
  EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ruvo.db.state"));
}

TEST_F(UnreadTest, AStateFileThatCannotBeWrittenIsReportedOnce) {
  auto log = LogCapture::Install();
  Harness h;
  AddTwoConversations(h.store);
  h.settings.unread = true;
  h.unread_path = dir_ / "no/such/dir/ruvo.db.state";
  h.Start();
  h.sender.Push("5550002", h.now, "one");
  h.sender.Push("5550002", h.now, "two");
  EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002 (2)"}));
  const std::string all = log->All();
  const size_t first = all.find("Error: saving unread counts: ");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find("Error: saving unread counts: ", first + 1), std::string::npos);
  log->Uninstall();
}

TEST_F(InterfaceTest, RecentFirstOrder) {
  Harness h;
  AddTwoConversations(h.store);  // 5550001's newest is a minute after 5550002's
  h.store.Add("5550003", Record("5550003", "newest", kStamp + 120000, false));
  h.settings.recent_first = true;
  h.Start();
  EXPECT_EQ(Labels(h), (Strings{"5550003", "+15550001", "5550002"}));
  // The newest conversation is the first entry, and the one on show.
  EXPECT_EQ(h.ui->current_conversation().with, "5550003");

  // A message arriving moves its conversation to the top; the current
  // entry stays the conversation on show.
  h.sender.Push("5550002", h.now, "arrives");
  EXPECT_EQ(Labels(h), (Strings{"5550002", "5550003", "+15550001"}));
  EXPECT_EQ(h.ui->contacts_list().current_item(), 1);
  // So does a send.
  h.Press(Key::kEnd);  // shows +15550001
  h.Focus(h.ui->text_field());
  h.Type("sent");
  h.Press(Key::kEnter);
  EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002", "5550003"}));
  EXPECT_EQ(h.ui->contacts_list().current_item(), 0);
  // A new number, typed or pushed, starts at the top.
  h.sender.Push("5550009", h.now, "stranger");
  EXPECT_EQ(Labels(h)[0], "5550009");
  h.Focus(h.ui->tel_field());
  h.Press(Key::kCtrlU);
  h.Type("5550010");
  h.Press(Key::kEnter);
  EXPECT_EQ(Labels(h)[0], "5550010");
  EXPECT_EQ(h.ui->contacts_list().current_item(), 0);
  EXPECT_EQ(h.ui->current_conversation().with, "5550010");
}

TEST_F(InterfaceTest, TwentyFourHourClock) {
  Harness h;
  h.store.Add("5550001", Record("5550001", "evening", kStamp, false));  // 22:13 UTC
  h.settings.clock24 = true;
  h.Start();
  EXPECT_THAT(TableRow(h, 0), HasSubstr("14/11 22:13:  evening"));
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().title(), " Message from 14/11 22:13: ");
}

TEST_F(InterfaceTest, NamesAndTheReceivedHook) {
  Harness h;
  AddTwoConversations(h.store);
  h.display_name = [](std::string_view number) {
    return number == "+15550001" || number == "5550001" ? std::string("Alice") : std::string();
  };
  std::vector<ReceivedMessage> received;
  h.on_received = [&](const ReceivedMessage& m) { received.push_back(m); };
  h.Start();
  EXPECT_EQ(Labels(h), (Strings{"Alice", "5550002"}));
  h.sender.Push("5550001", h.now, "on show");
  EXPECT_EQ(h.ui->status_view().text(), "Received message from Alice (5550001)");
  h.OnLoop([&] { h.ui->app().HandleKey(KeyEvent::Named(Key::kFocusOut)); });
  h.sender.Push("5550002", h.now, "elsewhere");
  EXPECT_EQ(h.ui->status_view().text(), "Received message from 5550002");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].number, "5550001");
  EXPECT_EQ(received[0].text, "on show");
  EXPECT_TRUE(received[0].on_show);
  EXPECT_TRUE(received[0].terminal_focus);
  EXPECT_FALSE(received[1].on_show);
  EXPECT_FALSE(received[1].terminal_focus);
  EXPECT_FALSE(h.ui->TerminalHasFocus());

  // The popup names the counterpart: from, for a received line; to, for an own one.
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().title(), " Message from Alice, 14/11 10:13: ");
  h.Press(Key::kEscape);
  h.Press(Key::kUp);
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().title(), " Message to Alice, 14/11 10:14: ");
}

// An address book read after the first frame: its names replace the numbers
// of every entry at once, the unread counts kept.
TEST_F(InterfaceTest, NamesThatArriveLaterRelabelTheList) {
  Harness h;
  AddTwoConversations(h.store);
  h.settings.unread = true;
  h.Start();
  h.Focus(h.ui->message_table());
  h.sender.Push("5550002", h.now, "unread");
  EXPECT_EQ(Labels(h), (Strings{"+15550001", "5550002 (1)"}));
  h.OnLoop([&] {
    h.ui->SetDisplayName([](std::string_view number) {
      return number == "5550002" ? std::string("Bob") : std::string();
    });
  });
  EXPECT_EQ(Labels(h), (Strings{"+15550001", "Bob (1)"}));
  h.sender.Push("5550002", h.now, "named");
  EXPECT_EQ(h.ui->status_view().text(), "Received message from Bob (5550002)");
}

}  // namespace
}  // namespace ruvo::gui

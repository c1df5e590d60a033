/*
 * Tests the text view's free helpers and the widget itself: WrapLine through the Rows helper,
 * ParseStyleTags run by run, and a bordered, padded view drawn into an in-memory screen and then
 * scrolled by keys. Each drawing check calls Draw and then Show before reading cells back.
 */
#include "widgets/text_view.h"

#include <gtest/gtest.h>

#include "terminal/memory_screen.h"

namespace ruvo::widgets {
namespace {

using terminal::Color;
using terminal::MemoryScreen;

// Turns the byte ranges from WrapLine into the row strings themselves, so that the cases below can
// compare plain text.
std::vector<std::string> Rows(std::string_view line, int width, bool word) {
  std::vector<std::string> out;
  for (auto [b, e] : WrapLine(line, width, word)) out.emplace_back(line.substr(b, e - b));
  return out;
}

TEST(TextViewTest, Wrapping) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    int width;
    bool word;
    V want;
  } cases[] = {
      {"hello world", 20, true, V{"hello world"}},
      {"hello world", 8, true, V{"hello ", "world"}},
      {"hello world", 8, false, V{"hello wo", "rld"}},
      {"abcdefghij", 4, true, V{"abcd", "efgh", "ij"}},  // no space: cut anywhere
      {"a bb ccc dddd", 6, true, V{"a bb ", "ccc ", "dddd"}},
      {"one  two", 4, true, V{"one ", "two"}},
      {"", 5, true, V{""}},
      {"中文中文", 5, true, V{"中文", "中文"}},  // double width never split
      {"e\xcc\x81"
       "e\xcc\x81"
       "e\xcc\x81",
       2, false,
       V{"e\xcc\x81"
         "e\xcc\x81",
         "e\xcc\x81"}},
  };
  // The line and width go into the failure message, because several cases share the same line.
  for (const Case& c : cases)
    EXPECT_EQ(Rows(c.line, c.width, c.word), c.want) << c.line << "/" << c.width;
}

// The six letters a to f each begin a new run, so each tag yields one run in the order the tags
// appear.
TEST(TextViewTest, StyleTags) {
  const Style base{terminal::colors::kWhite, terminal::colors::kBlack, 0};
  const auto runs = ParseStyleTags("a[red]b[:blue:b]c[-]d[#ee82ee]e[::u]f", base);
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0], (StyledRun{"a", base}));
  EXPECT_EQ(runs[1], (StyledRun{"b", base.Foreground(terminal::colors::kRed)}));
  EXPECT_EQ(
      runs[2],
      (StyledRun{"c", Style{terminal::colors::kRed, terminal::colors::kBlue, terminal::kAttrBold}}));
  // "[-]" drops the red foreground, the blue background and bold together, back to base.
  EXPECT_EQ(runs[3], (StyledRun{"d", base}));
  EXPECT_EQ(runs[4].style.fg, Color::Hex(0xEE82EE));
  // "[::u]" leaves both colours empty, so the violet foreground and black background carry over
  // and only the attributes change.
  EXPECT_EQ(runs[5], (StyledRun{"f", Style{Color::Hex(0xEE82EE), terminal::colors::kBlack,
                                           terminal::kAttrUnderline}}));

  // Not tags: shown as they are.
  struct {
    const char* in;
    const char* out;
  } literal[] = {
      {"[not a colour]", "[not a colour]"},
      {"[]", "[]"},
      {"a [b", "a [b"},
      {"[red[]", "[red]"},  // escaped tag
      {"x[[red]y", "x[y"},
  };
  for (const auto& l : literal) {
    std::string text;
    for (const auto& r : ParseStyleTags(l.in, base)) text += r.text;
    EXPECT_EQ(text, l.out) << l.in;
  }
}

// After the tag is stripped, word wrap at width 8 gives six rows: "hello ", "wide ", "world",
// "line2", "line3" and "line4". With two visible rows the last offset is 6 - 2 = 4.
TEST(TextViewTest, DrawsWithMarginsWrapsAtWordsAndScrolls) {
  TextView v;
  v.SetBorder(true);
  v.SetBorderPadding(1, 1, 1, 1);
  v.SetDynamicColors(true);
  v.SetWordWrap(true);
  v.SetText("[yellow]hello[-] wide world\nline2\nline3\nline4");
  v.SetRect(Rect{0, 0, 12, 6});  // inner: 8 x 2 at (2, 2)
  MemoryScreen s(terminal::Size{12, 6});
  v.Draw(s);
  s.Show();
  EXPECT_EQ(s.Text(2, 2, 8), "hello   ");
  EXPECT_EQ(s.VisibleAt(2, 2).style.fg, terminal::colors::kYellow);
  EXPECT_EQ(s.Text(2, 3, 8), "wide    ");
  EXPECT_EQ(s.Text(1, 1, 10), "          ");  // the margin stays empty
  // Two Down keys move the offset from 0 to 2, which brings "world" and "line2" into view.
  v.HandleKey(KeyEvent::Named(Key::kDown));
  v.HandleKey(KeyEvent::Named(Key::kDown));
  v.Draw(s);
  s.Show();
  EXPECT_EQ(s.Text(2, 2, 8), "world   ");
  EXPECT_EQ(s.Text(2, 3, 8), "line2   ");
  v.HandleKey(KeyEvent::Named(Key::kEnd));
  v.Draw(s);
  s.Show();
  EXPECT_EQ(s.Text(2, 3, 8), "line4   ");
  // Page Down from offset 4 would go past the last page, yet the offset stays at 4.
  v.HandleKey(KeyEvent::Named(Key::kPgDn));  // past the end: clamped
  v.Draw(s);
  s.Show();
  EXPECT_EQ(s.Text(2, 3, 8), "line4   ");
  EXPECT_EQ(v.scroll_offset(), 4);
}

}  // namespace
}  // namespace ruvo::widgets

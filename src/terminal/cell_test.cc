#include "terminal/cell.h"

#include <gtest/gtest.h>

#include "common/format.h"
#include "terminal/memory_screen.h"
#include "terminal/render.h"

namespace ruvo::terminal {
namespace {

TEST(CellTest, WidthsOfCharacters) {
  struct {
    char32_t c;
    int width;
  } cases[] = {{'a', 1},   {U'é', 1}, {0x0301, 0}, {U'中', 2},
               {U'한', 2}, {U'😀', 2}, {0xFF21, 2}, {0x200B, 0}};
  for (const auto& c : cases) EXPECT_EQ(CharWidth(c.c), c.width) << std::hex << uint32_t(c.c);
  EXPECT_EQ(StringWidth("ab中c"), 5);
  EXPECT_EQ(StringWidth("e\xcc\x81"), 1);  // e + combining acute
  EXPECT_EQ(StringWidth("\xcc\x81"), 1);   // a mark with no base sits on a space
  EXPECT_EQ(StringWidth("a\xff"), 2);      // an invalid byte is one replacement char
}

// Each text and how a terminal lays it out: the columns of each grapheme.
TEST(CellTest, GraphemeClustersTakeOneCellAsTerminalsDrawThem) {
  struct {
    const char* name;
    const char* text;
    std::vector<int> widths;
  } cases[] = {
      {"ascii", "ab", {1, 1}},
      {"combining acute", "e\xcc\x81x", {1, 1}},
      {"family joined by ZWJ",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
       "\xF0\x9F\x91\xA7x",
       {2, 1}},
      {"flag", "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7", {2}},
      {"two flags", "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {2, 2}},
      {"lone regional indicator",
       "\xF0\x9F\x87\xAC"
       "a",
       {1, 1}},
      {"three regional indicators", "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7\xF0\x9F\x87\xA9", {2, 1}},
      {"skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {2}},
      {"lone skin tone", "\xF0\x9F\x8F\xBD", {2}},
      {"couple with skin tones",
       "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\xA4\x9D\xE2\x80\x8D"
       "\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBF",
       {2}},
      {"variation selector keeps the base's width", "\xE2\x9D\xA4\xEF\xB8\x8F", {1}},
      {"keycap", "1\xEF\xB8\x8F\xE2\x83\xA3", {1}},
      {"ZWJ joins no letters", "x\xE2\x80\x8Dy", {1, 1}},
      {"spacing vowel sign keeps its column", "\xE0\xA4\x95\xE0\xA4\xBF", {1, 1}},
      {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", {2}},
      {"mark after a control stands alone", "\n\xcc\x81", {1, 1}},
      {"invalid byte inside a sequence", "\xF0\x9F\x91\x8D\xff\xF0\x9F\x8F\xBD", {2, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int> widths;
    int total = 0;
    size_t end = 0;
    for (const Grapheme& g : SplitGraphemes(c.text)) {
      EXPECT_EQ(g.begin, end) << c.name;
      end = g.end;
      widths.push_back(g.width);
      total += g.width;
    }
    EXPECT_EQ(end, std::string_view(c.text).size()) << c.name;
    EXPECT_EQ(widths, c.widths) << c.name;
    EXPECT_EQ(StringWidth(c.text), total) << c.name;
    // Drawn, the grapheme fills exactly the columns measured.
    MemoryScreen s({20, 1});
    EXPECT_EQ(PrintText(s, 0, 0, 20, c.text, {}), total) << c.name;
  }
}

TEST(CellTest, JoinedSequenceIsOneCellAndCutWhole) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  MemoryScreen s({4, 1});
  EXPECT_EQ(PrintText(s, 0, 0, 4, family + "ab", {}), 4);
  EXPECT_EQ(s.Buffer().At(0, 0).text, family);
  EXPECT_EQ(s.Buffer().At(1, 0).width, 0);
  EXPECT_EQ(s.Buffer().At(2, 0).text, "a");
  // No room for its two columns: nothing of it is drawn.
  MemoryScreen narrow({4, 1});
  EXPECT_EQ(PrintText(narrow, 0, 0, 1, family, {}), 0);
}

TEST(CellTest, WideCharactersTakeTwoCellsAndBreakCleanly) {
  CellBuffer b({4, 1});
  EXPECT_EQ(b.Set(0, 0, U'中', {}, {}), 2);
  EXPECT_EQ(b.At(0, 0).text, "中");
  EXPECT_EQ(b.At(1, 0).width, 0);
  // Overwriting the right half blanks the left half.
  b.Set(1, 0, 'x', {}, {});
  EXPECT_EQ(b.At(0, 0).text, " ");
  EXPECT_EQ(b.At(1, 0).text, "x");
  // A wide character at the last column does not fit: a space instead.
  EXPECT_EQ(b.Set(3, 0, U'中', {}, {}), 1);
  EXPECT_EQ(b.At(3, 0).text, " ");
  // Writes outside the grid are ignored.
  EXPECT_EQ(b.Set(4, 0, 'y', {}, {}), 0);
  EXPECT_EQ(b.Set(-1, 0, 'y', {}, {}), 0);
}

TEST(CellTest, CombiningMarksJoinTheirBaseAndAreCapped) {
  MemoryScreen s({10, 1});
  std::string text = "e";
  for (int i = 0; i < 1000; ++i) text += "\xcc\x81";  // U+0301
  text += "f";
  EXPECT_EQ(PrintText(s, 0, 0, 10, text, {}), 2);
  const std::string cell = s.Buffer().At(0, 0).text;
  EXPECT_EQ(cell.size(), 1u + 2u * kMaxCombiningPerCell);
  EXPECT_EQ(s.Buffer().At(1, 0).text, "f");
}

TEST(CellTest, ResizeKeepsContentAndSplitsNoWideCharacter) {
  CellBuffer b({4, 2});
  b.Set(0, 0, 'a', {}, {});
  b.Set(2, 0, U'中', {}, {});
  b.Resize({3, 1});
  EXPECT_EQ(b.At(0, 0).text, "a");
  EXPECT_EQ(b.At(2, 0).text, " ");
  EXPECT_EQ(b.At(2, 0).width, 1);
}

TEST(RenderTest, ColoursInBothModes) {
  const Style palette{Color::Palette(11), Color::Palette(0), kAttrNone};
  EXPECT_EQ(SgrSequence(palette, ColorMode::k256), "\x1b[0;93;40m");
  const Style high{Color::Palette(200), Color::Default(), kAttrBold | kAttrReverse};
  EXPECT_EQ(SgrSequence(high, ColorMode::k256), "\x1b[0;1;7;38;5;200m");
  const Style violet{Color::Hex(0xEE82EE), Color::Default(), kAttrNone};
  EXPECT_EQ(SgrSequence(violet, ColorMode::kTrueColor), "\x1b[0;38;2;238;130;238m");
  // Without true colour, the nearest palette entry: 0xee82ee is closest to
  // cube entry (5,2,5) = #ff87ff, index 16 + 180 + 12 + 5 = 213.
  EXPECT_EQ(SgrSequence(violet, ColorMode::k256), "\x1b[0;38;5;213m");
  EXPECT_EQ(NearestPaletteIndex(0x000000), 16);
  EXPECT_EQ(NearestPaletteIndex(0x808080), 244);
}

TEST(RenderTest, ColorModeFromEnvironment) {
  EXPECT_EQ(ColorModeFromEnv("truecolor"), ColorMode::kTrueColor);
  EXPECT_EQ(ColorModeFromEnv("24bit"), ColorMode::kTrueColor);
  EXPECT_EQ(ColorModeFromEnv(nullptr), ColorMode::k256);
  EXPECT_EQ(ColorModeFromEnv("yes"), ColorMode::k256);
}

TEST(RenderTest, SecondFrameWritesOnlyTheChange) {
  Renderer r(ColorMode::k256);
  CellBuffer b({20, 5});
  std::string out;
  r.Render(b, -1, -1, out);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  out.clear();
  r.Render(b, -1, -1, out);
  EXPECT_EQ(out, "");  // nothing changed, nothing written
  b.Set(7, 3, 'Z', {}, Style{Color::Palette(9), Color::Default(), 0});
  r.Render(b, -1, -1, out);
  EXPECT_EQ(out, "\x1b[4;8H\x1b[0;91mZ");
  // The cursor already stands after Z, and the style is unchanged.
  out.clear();
  b.Set(8, 3, 'Y', {}, Style{Color::Palette(9), Color::Default(), 0});
  b.Set(9, 3, 'X', {}, Style{Color::Palette(9), Color::Default(), 0});
  r.Render(b, -1, -1, out);
  EXPECT_EQ(out, "YX");
  // The cursor is shown where asked and hidden again on the next frame.
  out.clear();
  r.Render(b, 2, 1, out);
  EXPECT_EQ(out, "\x1b[2;3H\x1b[?25h");
  out.clear();
  r.Render(b, -1, -1, out);
  EXPECT_EQ(out, "\x1b[?25l");
}

// A terminal may draw a joined grapheme wider or narrower than measured: the
// rest of its row is written again, from the grapheme's own right edge on.
TEST(RenderTest, RowWithAJoinedGraphemeIsRewrittenAfterIt) {
  const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  Renderer r(ColorMode::k256);
  MemoryScreen s({6, 2});
  std::string out;
  PrintText(s, 0, 0, 6, "abcdef", {});
  r.Render(s.Buffer(), -1, -1, out);
  out.clear();
  PrintText(s, 0, 0, 6, thumb, {});
  r.Render(s.Buffer(), -1, -1, out);
  EXPECT_EQ(out, "\x1b[1;1H" + thumb + "\x1b[1;3Hcdef");
  // Replacing the grapheme rewrites the row behind it too; other rows stay.
  out.clear();
  PrintText(s, 0, 0, 2, "xy", {});
  r.Render(s.Buffer(), -1, -1, out);
  EXPECT_EQ(out, "\x1b[1;1Hx\x1b[1;2Hycdef");
}

}  // namespace
}  // namespace ruvo::terminal

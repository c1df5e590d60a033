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

}  // namespace
}  // namespace ruvo::terminal

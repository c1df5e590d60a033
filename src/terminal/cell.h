// Cells and the grid of cells that a screen holds.
//
// A Cell is one column of one row: a grapheme (a base character and what is
// drawn with it, as UTF-8: combining marks, variation selectors, skin-tone
// modifiers, the rest of a joined emoji sequence), the number of columns it takes
// (1, or 2 for a double-width character, whose right half is a continuation
// cell of width 0) and its Style.
//
// Safety invariant: a CellBuffer only ever holds printable text. Set()
// replaces every C0 control, DEL, C1 control (and with them ESC, so no
// escape sequence can pass), every bidirectional override or isolate
// character and every other unprintable code point with the visible
// replacement character U+FFFD, caps the code points joined to a cell's base,
// and drops writes outside the grid. Whatever widgets draw from network text,
// the terminal only receives printable characters.
//
// Not thread-safe: one task owns a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/style.h"

namespace ruvo::terminal {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kZeroWidthJoiner = 0x200D;
// Code points kept on one cell after its base (marks, joiners, selectors,
// modifiers); more are dropped. Ten holds the longest emoji sequences (a
// couple with two skin tones) while a flood of marks stays bounded.
inline constexpr int kMaxCombiningPerCell = 10;

struct Cell {
  std::string text = " ";  // UTF-8 of the grapheme; empty for a continuation cell
  uint8_t width = 1;       // 1 or 2; 0 for the right half of a double-width cell
  Style style;

  bool operator==(const Cell&) const = default;
};

// Columns a code point takes: 0 for combining and other zero-width marks,
// 2 for East Asian wide and full-width characters and most emoji, else 1.
// Everything below U+0300 is one column, measured without a call.
int WideOrZeroWidth(char32_t c);  // CharWidth for c >= U+0300
inline int CharWidth(char32_t c) { return c < 0x300 ? 1 : WideOrZeroWidth(c); }

// True for code points the screen never writes: C0 and C1 controls, DEL,
// bidirectional overrides and isolates, surrogates, non-characters and code
// points beyond U+10FFFF.
bool IsUnsafeChar(char32_t c);

// The columns that `utf8` takes when drawn (invalid bytes count as one
// replacement character each, unsafe characters as one column).
int StringWidth(std::string_view utf8);

// One grapheme of a UTF-8 text: bytes [begin, end) and the columns it takes
// when drawn, as terminals draw it. A base character with the zero-width code
// points that follow it (combining marks, variation selectors, skin-tone
// modifiers) is one grapheme of the base's width; an emoji sequence joined by
// U+200D is one grapheme as wide as its first emoji; two regional indicators
// are one flag, two columns wide. Where the Unicode rules join a spacing mark
// to its base, the mark still stands in a column of its own, as terminals
// draw it. An unsafe character or an invalid byte is a grapheme of its own
// (one column, drawn as U+FFFD); a zero-width character with no base before
// it is one column (drawn on a space).
//
// This is the one measure of text on screen: every widget and PrintText cut
// and place text by it, so what is measured is what is drawn.
struct Grapheme {
  size_t begin = 0;
  size_t end = 0;
  int width = 1;
};
std::vector<Grapheme> SplitGraphemes(std::string_view utf8);

// A text measured once to be drawn many times (a table redrawing the same
// rows frame after frame): its graphemes as SplitGraphemes cuts them, kept
// with a copy of the text. Immutable once built; const members may be used
// from several threads.
class MeasuredText {
 public:
  MeasuredText() = default;
  explicit MeasuredText(std::string text);

  const std::string& text() const { return text_; }
  // Columns the whole text takes (StringWidth).
  int width() const { return width_; }

 private:
  friend class CellBuffer;
  struct Piece {
    uint32_t begin;
    uint32_t end;
    uint8_t width;
    bool verbatim;  // the bytes may go into a cell as they are
  };
  std::string text_;
  std::vector<Piece> pieces_;
  int width_ = 0;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

class CellBuffer {
 public:
  explicit CellBuffer(Size size = {});

  Size size() const { return size_; }
  // Resizes, keeping what fits; new cells are blank.
  void Resize(Size size);
  // Every cell a blank with `style`.
  void Fill(Style style);

  // Puts the grapheme of `base` and `combining` at (x, y) and returns the
  // columns used (0 when nothing was drawn). Unsafe characters become
  // U+FFFD; a zero-width base is drawn on a space. A double-width character
  // that does not fit before the right edge is drawn as a space. Writing over
  // half of a double-width character blanks its other half.
  int Set(int x, int y, char32_t base, std::u32string_view combining, Style style);
  // Puts one grapheme, as SplitGraphemes cut it from a text, at (x, y) with
  // `width` columns (1 or 2) and returns the columns used, as Set() does.
  // The safety rules hold whatever `utf8` holds: an unsafe or invalid first
  // code point becomes U+FFFD, unsafe or invalid later ones are dropped, and
  // at most kMaxCombiningPerCell follow the base.
  int SetGrapheme(int x, int y, std::string_view utf8, int width, Style style);
  // Draws `utf8` from (x, y) rightwards, grapheme by grapheme, at most
  // `max_width` columns; returns the columns used (PrintText, screen.h).
  int PrintText(int x, int y, int max_width, std::string_view utf8, Style style);
  // The same for a text measured before: the cells written are the same.
  int PrintText(int x, int y, int max_width, const MeasuredText& text, Style style);
  // Changes only the style of the cell at (x, y).
  void SetStyle(int x, int y, Style style);

  // REQUIRES: 0 <= x < width, 0 <= y < height
  const Cell& At(int x, int y) const { return cells_[static_cast<size_t>(y) * size_.width + x]; }
  bool Contains(int x, int y) const {
    return x >= 0 && y >= 0 && x < size_.width && y < size_.height;
  }

  bool operator==(const CellBuffer&) const = default;

 private:
  Cell& Mut(int x, int y) { return cells_[static_cast<size_t>(y) * size_.width + x]; }
  // Writes a cell whose text has passed the safety rules.
  // REQUIRES: Contains(x, y), and Contains(x + 1, y) when width is 2
  int Place(int x, int y, std::string_view text, int width, Style style);

  Size size_;
  std::vector<Cell> cells_;
};

}  // namespace ruvo::terminal

#include "terminal/cell.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <map>

#include <utf8proc.h>

#include "common/utf8.h"

namespace ruvo::terminal {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and other characters that take no column of their own.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x082D},   {0x0859, 0x085B},
    {0x08D3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},
    {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},   {0x09E2, 0x09E3},
    {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A51},   {0x0A70, 0x0A71},
    {0x0A75, 0x0A75},   {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC8},
    {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},
    {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},   {0x0B56, 0x0B56},
    {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},   {0x0C3E, 0x0C40},
    {0x0C46, 0x0C56},   {0x0CBC, 0x0CBC},   {0x0CCC, 0x0CCD},   {0x0D41, 0x0D44},
    {0x0D4D, 0x0D4D},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD6},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},
    {0x0EC8, 0x0ECD},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},
    {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},
    {0x0F8D, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},   {0x1032, 0x1037},
    {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},   {0x1160, 0x11FF},
    {0x135D, 0x135F},   {0x1712, 0x1714},   {0x1732, 0x1734},   {0x1752, 0x1753},
    {0x1772, 0x1773},   {0x17B4, 0x17B5},   {0x17B7, 0x17BD},   {0x17C6, 0x17C6},
    {0x17C9, 0x17D3},   {0x17DD, 0x17DD},   {0x180B, 0x180E},   {0x18A9, 0x18A9},
    {0x1920, 0x1922},   {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},
    {0x1A17, 0x1A18},   {0x1AB0, 0x1AFF},   {0x1B00, 0x1B03},   {0x1B34, 0x1B34},
    {0x1B36, 0x1B3A},   {0x1B6B, 0x1B73},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},
    {0x2060, 0x2064},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2DE0, 0x2DFF},
    {0x302A, 0x302D},   {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},
    {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},   {0xA806, 0xA806},
    {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA8C4, 0xA8C5},   {0xA8E0, 0xA8F1},
    {0xA926, 0xA92D},   {0xA947, 0xA951},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0x101FD, 0x101FD}, {0x1D167, 0x1D169},
    {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters and emoji shown two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x3096},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F3FF}, {0x1F400, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool InTable(char32_t c, const Range* begin, const Range* end) {
  const Range* it =
      std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  if (it == begin) return false;
  --it;
  return c <= it->last;
}

int WidthFromRanges(char32_t c) {
  if (InTable(c, std::begin(kZeroWidth), std::end(kZeroWidth))) return 0;
  if (InTable(c, std::begin(kWide), std::end(kWide))) return 2;
  return 1;
}

// The ranges above as a two-level table: one entry per block of 256 code
// points naming a block of widths, equal blocks shared (about a hundred
// distinct ones). Text full of emoji measures each code point with two
// loads instead of two binary searches. Built once, from the ranges, at the
// first measure of a code point above U+02FF.
class WidthTable {
 public:
  static constexpr char32_t kCodePoints = 0x110000;
  static constexpr int kBlockBits = 8;
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;

  WidthTable() {
    std::vector<int8_t> all(kCodePoints, 1);
    for (const Range& r : kWide) std::fill(&all[r.first], &all[r.last] + 1, int8_t{2});
    // Zero width wins where the two lists meet, as in WidthFromRanges.
    for (const Range& r : kZeroWidth) std::fill(&all[r.first], &all[r.last] + 1, int8_t{0});
    std::map<std::array<int8_t, kBlockSize>, uint16_t> seen;
    index_.reserve(kCodePoints / kBlockSize);
    for (size_t start = 0; start < kCodePoints; start += kBlockSize) {
      std::array<int8_t, kBlockSize> block;
      std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(start), kBlockSize, block.begin());
      auto [it, added] = seen.try_emplace(block, static_cast<uint16_t>(blocks_.size()));
      if (added) blocks_.push_back(block);
      index_.push_back(it->second);
    }
  }

  // REQUIRES: c < kCodePoints
  int Width(char32_t c) const { return blocks_[index_[c >> kBlockBits]][c & (kBlockSize - 1)]; }

 private:
  std::vector<uint16_t> index_;
  std::vector<std::array<int8_t, kBlockSize>> blocks_;
};

}  // namespace

int WideOrZeroWidth(char32_t c) {
  if (c >= WidthTable::kCodePoints) return WidthFromRanges(c);
  static const WidthTable kTable;
  return kTable.Width(c);
}

bool IsUnsafeChar(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;       // C0 controls (ESC among them), DEL
  if (c >= 0x80 && c <= 0x9F) return true;      // C1 controls (CSI, OSC, ...)
  if (c >= 0x202A && c <= 0x202E) return true;  // bidi embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return true;  // bidi isolates
  if (c >= 0xD800 && c <= 0xDFFF) return true;  // surrogates
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;  // non-characters
  if ((c & 0xFFFE) == 0xFFFE) return true;      // U+xFFFE, U+xFFFF
  return c > 0x10FFFF;
}

namespace {

bool IsRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool IsSkinToneModifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

// A grapheme as the measure found it, with what drawing it needs to know.
struct MeasuredGrapheme : Grapheme {
  // Its bytes may go into a cell as they are: the first code point is valid,
  // safe and takes columns, and at most kMaxCombiningPerCell follow it (what
  // joins a base is never unsafe or invalid).
  bool verbatim = false;
};

// Calls `emit(grapheme)` for each grapheme of `utf8` in order, each one
// complete, until `emit` returns false; the one measure behind
// SplitGraphemes, StringWidth and CellBuffer::PrintText, without building a
// list where none is needed.
template <typename Emit>
void ForEachGrapheme(std::string_view utf8, Emit&& emit) {
  MeasuredGrapheme current;
  bool open = false;        // `current` holds a grapheme not yet emitted
  bool can_attach = false;  // the current grapheme may take more code points
  int joined = 0;           // code points joined to the current one's first
  char32_t prev = 0;
  utf8proc_int32_t break_state = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    size_t len = 0;
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead >= 0x20 && lead < 0x7F && (!can_attach || prev < 0x80)) {
      // Printable ASCII after anything but a non-ASCII base starts a
      // grapheme of one column: nothing to segment.
      if (open && !emit(static_cast<const MeasuredGrapheme&>(current))) return;
      current.begin = i;
      current.end = i + 1;
      current.width = 1;
      current.verbatim = true;
      open = true;
      can_attach = true;
      joined = 0;
      break_state = 0;
      prev = lead;
      ++i;
      continue;
    }
    const char32_t c =
        lead >= 0x20 && lead < 0x7F ? (len = 1, lead) : DecodeUtf8(utf8.substr(i), len);
    // A real U+FFFD is three bytes; one byte means an invalid sequence.
    const bool bad = (c == kReplacementChar && len == 1) || IsUnsafeChar(c);
    const int w = bad ? 1 : CharWidth(c);
    // Where the Unicode segmentation joins two code points, terminals still
    // draw a spacing mark (such as most Indic vowel signs) in a column of its
    // own; only what takes no column, what follows a zero width joiner, the
    // second half of a flag and a skin tone after its emoji ride on the
    // cell before (a skin tone alone is an emoji of its own, two columns).
    // The segmentation is asked only where its answer can join.
    bool join = false;
    if (!bad && can_attach && (prev >= 0x80 || c >= 0x80) &&
        (w == 0 || prev == kZeroWidthJoiner || IsRegionalIndicator(c) || IsSkinToneModifier(c))) {
      join = !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                               static_cast<utf8proc_int32_t>(c), &break_state);
    }
    if (join) {
      current.end = i + len;
      if (++joined > kMaxCombiningPerCell) current.verbatim = false;
      // Two regional indicators are one flag, drawn two columns wide.
      if (IsRegionalIndicator(c)) current.width = 2;
    } else {
      if (open && !emit(static_cast<const MeasuredGrapheme&>(current))) return;
      current.begin = i;
      current.end = i + len;
      current.width = w == 0 ? 1 : w;
      current.verbatim = !bad && w != 0;
      open = true;
      can_attach = !bad;
      joined = 0;
      break_state = 0;
    }
    prev = c;
    i += len;
  }
  if (open) emit(static_cast<const MeasuredGrapheme&>(current));
}

}  // namespace

std::vector<Grapheme> SplitGraphemes(std::string_view utf8) {
  std::vector<Grapheme> out;
  ForEachGrapheme(utf8, [&](const Grapheme& g) {
    out.push_back(g);
    return true;
  });
  return out;
}

int StringWidth(std::string_view utf8) {
  int width = 0;
  ForEachGrapheme(utf8, [&](const Grapheme& g) {
    width += g.width;
    return true;
  });
  return width;
}

int CellBuffer::PrintText(int x, int y, int max_width, std::string_view utf8, Style style) {
  int used = 0;
  const bool on_row = y >= 0 && y < size_.height;
  ForEachGrapheme(utf8, [&](const MeasuredGrapheme& g) {
    if (used + g.width > max_width) return false;
    const std::string_view text = utf8.substr(g.begin, g.end - g.begin);
    const int at = x + used;
    if (g.verbatim && on_row && at >= 0 && at + g.width <= size_.width) {
      Place(at, y, text, g.width, style);  // what SetGrapheme would write, without the checks
    } else {
      SetGrapheme(at, y, text, g.width, style);
    }
    used += g.width;
    return true;
  });
  return used;
}

MeasuredText::MeasuredText(std::string text) : text_(std::move(text)) {
  ForEachGrapheme(text_, [&](const MeasuredGrapheme& g) {
    pieces_.push_back(Piece{static_cast<uint32_t>(g.begin), static_cast<uint32_t>(g.end),
                            static_cast<uint8_t>(g.width), g.verbatim});
    width_ += g.width;
    return true;
  });
}

int CellBuffer::PrintText(int x, int y, int max_width, const MeasuredText& text, Style style) {
  int used = 0;
  const bool on_row = y >= 0 && y < size_.height;
  const std::string_view utf8 = text.text_;
  for (const MeasuredText::Piece& g : text.pieces_) {
    if (used + g.width > max_width) break;
    const std::string_view piece = utf8.substr(g.begin, g.end - g.begin);
    const int at = x + used;
    if (g.verbatim && on_row && at >= 0 && at + g.width <= size_.width) {
      Place(at, y, piece, g.width, style);
    } else {
      SetGrapheme(at, y, piece, g.width, style);
    }
    used += g.width;
  }
  return used;
}

CellBuffer::CellBuffer(Size size) { Resize(size); }

void CellBuffer::Resize(Size size) {
  size.width = std::max(0, size.width);
  size.height = std::max(0, size.height);
  std::vector<Cell> cells(static_cast<size_t>(size.width) * size.height);
  for (int y = 0; y < std::min(size.height, size_.height); ++y) {
    for (int x = 0; x < std::min(size.width, size_.width); ++x) {
      cells[static_cast<size_t>(y) * size.width + x] = At(x, y);
    }
    // A wide character cut in half by the new right edge becomes a blank.
    if (size.width > 0 && size.width < size_.width) {
      Cell& last = cells[static_cast<size_t>(y) * size.width + size.width - 1];
      if (last.width == 2) last = Cell{" ", 1, last.style};
    }
  }
  size_ = size;
  cells_ = std::move(cells);
}

namespace {

// Blanks a cell in place: its text keeps its storage, so redrawing a screen
// of long graphemes allocates nothing.
void Blank(Cell& cell, Style style) {
  cell.text.assign(1, ' ');
  cell.width = 1;
  cell.style = style;
}

}  // namespace

void CellBuffer::Fill(Style style) {
  for (Cell& c : cells_) Blank(c, style);
}

int CellBuffer::Set(int x, int y, char32_t base, std::u32string_view combining, Style style) {
  if (!Contains(x, y)) return 0;
  if (base >= 0x20 && base < 0x7F && combining.empty()) {
    const char ascii = static_cast<char>(base);  // blanks and borders: nothing to check
    return Place(x, y, std::string_view(&ascii, 1), 1, style);
  }
  std::string text;
  int width;
  if (IsUnsafeChar(base)) {
    base = kReplacementChar;
  }
  width = CharWidth(base);
  if (width == 0) {
    // A mark with nothing to sit on is drawn on a space.
    text.assign(1, ' ');
    AppendUtf8(base, text);
    width = 1;
  } else {
    if (width == 2 && x + 1 >= size_.width) {
      base = ' ';
      width = 1;
    }
    AppendUtf8(base, text);
  }
  int marks = 0;
  for (char32_t m : combining) {
    if (marks >= kMaxCombiningPerCell) break;
    if (IsUnsafeChar(m) || CharWidth(m) != 0) continue;
    AppendUtf8(m, text);
    ++marks;
  }
  return Place(x, y, text, width, style);
}

int CellBuffer::SetGrapheme(int x, int y, std::string_view utf8, int width, Style style) {
  if (!Contains(x, y) || utf8.empty()) return 0;
  size_t len = 0;
  char32_t base = DecodeUtf8(utf8, len);
  if (IsUnsafeChar(base) || (base == kReplacementChar && len == 1)) base = kReplacementChar;
  utf8.remove_prefix(len);
  std::string text;
  width = std::clamp(width, 1, 2);
  if (CharWidth(base) == 0) {
    text.assign(1, ' ');  // a mark with nothing to sit on is drawn on a space
    width = 1;
  } else if (width == 2 && x + 1 >= size_.width) {
    return Place(x, y, " ", 1, style);
  }
  AppendUtf8(base, text);
  int kept = 0;
  while (!utf8.empty() && kept < kMaxCombiningPerCell) {
    const char32_t c = DecodeUtf8(utf8, len);
    utf8.remove_prefix(len);
    if (IsUnsafeChar(c) || (c == kReplacementChar && len == 1)) continue;
    AppendUtf8(c, text);
    ++kept;
  }
  return Place(x, y, text, width, style);
}

int CellBuffer::Place(int x, int y, std::string_view text, int width, Style style) {
  // Only a double-width character reaching in from either side is broken;
  // the cells written over need no blanking first.
  if (x > 0 && Mut(x, y).width == 0) {
    Cell& left = Mut(x - 1, y);
    Blank(left, left.style);
  }
  const int last = x + width - 1;
  if (Mut(last, y).width == 2 && last + 1 < size_.width) {
    Cell& right = Mut(last + 1, y);
    Blank(right, right.style);
  }
  Cell& cell = Mut(x, y);
  cell.text.assign(text);
  cell.width = static_cast<uint8_t>(width);
  cell.style = style;
  if (width == 2) {
    Cell& right = Mut(x + 1, y);
    right.text.clear();
    right.width = 0;
    right.style = style;
  }
  return width;
}

void CellBuffer::SetStyle(int x, int y, Style style) {
  if (Contains(x, y)) Mut(x, y).style = style;
}

}  // namespace ruvo::terminal

#include "terminal/render.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace ruvo::terminal {
namespace {

// Without a temporary string: rows of joined graphemes move the cursor
// after every cell.
void AppendInt(int v, std::string& out) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void AppendColor(const Color& c, bool background, ColorMode mode, std::string& out) {
  switch (c.kind()) {
    case Color::Kind::kDefault: return;  // the reset at the start of the sequence set it
    case Color::Kind::kPalette: {
      const int i = c.index();
      out += ';';
      if (i < 8) {
        AppendInt((background ? 40 : 30) + i, out);
      } else if (i < 16) {
        AppendInt((background ? 100 : 90) + i - 8, out);
      } else {
        out += background ? "48;5;" : "38;5;";
        AppendInt(i, out);
      }
      return;
    }
    case Color::Kind::kRgb:
      if (mode == ColorMode::kTrueColor) {
        out += background ? ";48;2;" : ";38;2;";
        AppendInt(c.r(), out);
        out += ';';
        AppendInt(c.g(), out);
        out += ';';
        AppendInt(c.b(), out);
      } else {
        out += background ? ";48;5;" : ";38;5;";
        AppendInt(NearestPaletteIndex(c.rgb()), out);
      }
      return;
  }
}

}  // namespace

ColorMode ColorModeFromEnv(const char* colorterm) {
  if (colorterm == nullptr) return ColorMode::k256;
  const std::string_view v(colorterm);
  return v == "truecolor" || v == "24bit" ? ColorMode::kTrueColor : ColorMode::k256;
}

std::string SgrSequence(const Style& style, ColorMode mode) {
  std::string out = "\x1b[0";
  static constexpr struct {
    uint8_t attr;
    const char* code;
  } kAttrCodes[] = {{kAttrBold, ";1"},         {kAttrDim, ";2"},   {kAttrItalic, ";3"},
                    {kAttrUnderline, ";4"},    {kAttrBlink, ";5"}, {kAttrReverse, ";7"},
                    {kAttrStrikeThrough, ";9"}};
  for (const auto& a : kAttrCodes) {
    if (style.attrs & a.attr) out += a.code;
  }
  AppendColor(style.fg, false, mode, out);
  AppendColor(style.bg, true, mode, out);
  out += 'm';
  return out;
}

void Renderer::MoveTo(int x, int y, std::string& out) {
  if (x == x_ && y == y_) return;
  out += "\x1b[";
  AppendInt(y + 1, out);
  out += ';';
  AppendInt(x + 1, out);
  out += 'H';
  x_ = x;
  y_ = y;
}

void Renderer::SetStyle(const Style& style, std::string& out) {
  if (style_known_ && style == style_) return;
  out += SgrSequence(style, mode_);
  style_ = style;
  style_known_ = true;
}

namespace {

// A cell holding more than one code point (a base with what joins it).
bool IsJoined(const Cell& cell) {
  if (cell.text.empty()) return false;
  const auto lead = static_cast<unsigned char>(cell.text[0]);
  const size_t first = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return cell.text.size() > first;
}

}  // namespace

void Renderer::Render(const CellBuffer& back, int cursor_x, int cursor_y, std::string& out) {
  const Size size = back.size();
  const bool full = !valid_ || front_.size() != size;
  if (cursor_visible_) {
    out += "\x1b[?25l";
    cursor_visible_ = false;
  }
  if (full) {
    out += "\x1b[0m\x1b[2J";
    style_known_ = false;
    x_ = y_ = -1;
  }
  for (int y = 0; y < size.height; ++y) {
    // Terminals disagree on how wide some joined graphemes are (an emoji with
    // a skin tone, a joined sequence, a flag). Once such a cell is written or
    // overwritten, the rest of the row is written too, the cell after such a
    // grapheme placed at its own column, so a terminal that drew it wider or
    // narrower than we measured keeps no stale cells.
    bool rewrite_rest = false;
    for (int x = 0; x < size.width; ++x) {
      const Cell& cell = back.At(x, y);
      if (cell.width == 0) continue;  // drawn with the wide character on its left
      const bool joined = IsJoined(cell) || (!full && IsJoined(front_.At(x, y)));
      if (!full && !rewrite_rest && cell == front_.At(x, y) &&
          (cell.width == 1 || back.At(x + 1, y) == front_.At(x + 1, y))) {
        continue;
      }
      if (joined) rewrite_rest = true;
      MoveTo(x, y, out);
      SetStyle(cell.style, out);
      out += cell.text;
      x_ += cell.width;
      if (joined) x_ = y_ = -1;
      // At the right edge the terminal's cursor is in its pending-wrap
      // state; position it explicitly next time.
      if (x_ >= size.width) x_ = y_ = -1;
    }
  }
  front_ = back;
  valid_ = true;
  if (cursor_x >= 0 && cursor_y >= 0 && back.Contains(cursor_x, cursor_y)) {
    MoveTo(cursor_x, cursor_y, out);
    out += "\x1b[?25h";
    cursor_visible_ = true;
  }
}

}  // namespace ruvo::terminal

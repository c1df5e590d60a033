// Turns cell buffers into the bytes a terminal understands.
//
// Renderer keeps what the terminal shows (the front buffer) and, for each
// frame, writes only the cells that differ from it: cursor moves where the
// changed cells are not contiguous, an SGR sequence where the style changes,
// the graphemes themselves. Cells have passed CellBuffer's safety rules, so
// nothing written here comes from content except printable characters.
//
// Pure: it produces bytes and never touches a file descriptor. Not
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "terminal/cell.h"
#include "terminal/style.h"

namespace ruvo::terminal {

enum class ColorMode {
  k256,        // palette colours as they are; RGB as the nearest palette entry
  kTrueColor,  // RGB written as 24-bit colour
};

// kTrueColor when COLORTERM's value says "truecolor" or "24bit".
ColorMode ColorModeFromEnv(const char* colorterm);

// The SGR sequence that sets `style` from a reset state ("\x1b[0;...m").
std::string SgrSequence(const Style& style, ColorMode mode);

class Renderer {
 public:
  explicit Renderer(ColorMode mode) : mode_(mode) {}

  // Appends to `out` what makes the terminal show `back`. A size change
  // (and the first frame) redraws everything. `cursor_x/y` < 0 hides the
  // cursor.
  void Render(const CellBuffer& back, int cursor_x, int cursor_y, std::string& out);
  // Forgets what the terminal shows, so the next Render() redraws all.
  void Invalidate() { valid_ = false; }

 private:
  void MoveTo(int x, int y, std::string& out);
  void SetStyle(const Style& style, std::string& out);

  ColorMode mode_;
  CellBuffer front_;
  bool valid_ = false;
  // The terminal's cursor position and style after the bytes written so far.
  int x_ = -1, y_ = -1;
  Style style_;
  bool style_known_ = false;
  bool cursor_visible_ = false;
};

}  // namespace ruvo::terminal

/*
 * Implements the widget base: its geometry, drawing its box and looking up focus, plus the
 * one-line text helpers and the size split that containers use. DrawBox fills the rectangle, draws
 * the border in single lines, or double lines when HasFocus finds the focus anywhere below, and
 * then centres a title that FitToWidth has cut to the room between the corners.
 */
#include "widgets/widget.h"

#include <algorithm>

#include "terminal/cell.h"

namespace ruvo::widgets {

bool HasLineBreak(std::string_view text) {
  // Two scans for one byte each: find_first_of looks up every byte of the
  // text in the set, which costs more than both.
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

// "\r\n" yields a single glyph because the '\n' after a '\r' is skipped, but "\n\r" yields two;
// for example "a\r\nb" becomes "a↵b".
std::string ShowLineBreaks(std::string_view text) {
  if (!HasLineBreak(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += kLineBreakGlyph;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// The function-local static is built on the first call and shared after that.
const Theme& DefaultTheme() {
  static const Theme kTheme;
  return kTheme;
}

Widget::Widget()
    : title_color_(DefaultTheme().title),
      border_color_(DefaultTheme().border),
      background_(DefaultTheme().primitive_background) {}

// Negative padding is clamped to 0, so the padding can only shrink inner_rect.
void Widget::SetBorderPadding(int top, int bottom, int left, int right) {
  pad_top_ = std::max(0, top);
  pad_bottom_ = std::max(0, bottom);
  pad_left_ = std::max(0, left);
  pad_right_ = std::max(0, right);
}

// For example, a 12x6 rect with a border and padding of 1 on every side starts at (0+1+1, 0+1+1)
// and is 12-2-2 = 8 wide and 6-2-2 = 2 high. Sizes clamp at 0 when the border and padding exceed
// the rect.
Rect Widget::inner_rect() const {
  Rect r = rect_;
  const int b = border_ ? 1 : 0;
  r.x += b + pad_left_;
  r.y += b + pad_top_;
  r.width = std::max(0, r.width - 2 * b - pad_left_ - pad_right_);
  r.height = std::max(0, r.height - 2 * b - pad_top_ - pad_bottom_);
  return r;
}

// Recurses through Children, skipping null entries, so focus held deep in the tree counts at every
// level above it.
bool Widget::HasFocus() const {
  if (focused_) return true;
  for (const Widget* child : Children()) {
    if (child != nullptr && child->HasFocus()) return true;
  }
  return false;
}

void Widget::Draw(Screen& screen) { DrawBox(screen); }

void Widget::DrawBox(Screen& screen) {
  const Rect r = rect_;
  if (r.width <= 0 || r.height <= 0) return;
  const Style background = BackgroundStyle();
  if (clear_background_) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) screen.SetContent(x, y, ' ', {}, background);
    }
  }
  // Corners need at least 2x2, and a smaller box keeps only its background.
  if (!border_ || r.width < 2 || r.height < 2) return;
  // Double lines show where the focus is.
  const bool focus = HasFocus();
  const char32_t h = focus ? U'═' : U'─';
  const char32_t v = focus ? U'║' : U'│';
  const Style line = background.Foreground(border_color_);
  const int right = r.x + r.width - 1;
  const int bottom = r.y + r.height - 1;
  // Edge loops stop short of the corner cells, which are written afterwards.
  for (int x = r.x + 1; x < right; ++x) {
    screen.SetContent(x, r.y, h, {}, line);
    screen.SetContent(x, bottom, h, {}, line);
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    screen.SetContent(r.x, y, v, {}, line);
    screen.SetContent(right, y, v, {}, line);
  }
  screen.SetContent(r.x, r.y, focus ? U'╔' : U'┌', {}, line);
  screen.SetContent(right, r.y, focus ? U'╗' : U'┐', {}, line);
  screen.SetContent(r.x, bottom, focus ? U'╚' : U'└', {}, line);
  screen.SetContent(right, bottom, focus ? U'╝' : U'┘', {}, line);
  // For example, a 12-wide box has a room of 10, so a 3-column title starts at r.x + 1 + 3 and
  // overwrites the top line there.
  if (!title_.empty()) {
    const int room = r.width - 2;
    const std::string title = FitToWidth(title_, room);
    const int width = terminal::StringWidth(title);
    terminal::PrintText(screen, r.x + 1 + (room - width) / 2, r.y, room, title,
                        background.Foreground(title_color_));
  }
}

// For example, "abcdef" at width 4 totals 6 columns, so graphemes are taken while they fit in 3
// columns, giving "abc" followed by kCutMark.
std::string FitToWidth(std::string_view text, int width) {
  if (width <= 0) return "";
  const std::vector<terminal::Grapheme> graphemes = terminal::SplitGraphemes(text);
  int total = 0;
  for (const terminal::Grapheme& g : graphemes) total += g.width;
  if (total <= width) return std::string(text);
  int used = 0;
  size_t end = 0;
  for (const terminal::Grapheme& g : graphemes) {
    // The loop stops at the first grapheme that does not fit, so a narrow grapheme after a wide
    // one is never taken.
    if (used + g.width > width - 1) break;
    used += g.width;
    end = g.end;
  }
  std::string out(text.substr(0, end));
  out += kCutMark;
  return out;
}

// For example, total 10 with {fixed 3}, {share 1} and {share 2} leaves 7 for 3 shares. The first
// share gets 7*1/3 = 2 and the second gets 5*2/2 = 5, so nothing is lost to rounding. Entries with
// neither a fixed size nor a share stay 0.
std::vector<int> DistributeSizes(int total, const std::vector<SizeSpec>& items) {
  std::vector<int> sizes(items.size(), 0);
  int left = total;
  int shares = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].fixed > 0) {
      sizes[i] = items[i].fixed;
      left -= items[i].fixed;
    } else if (items[i].share > 0) {
      shares += items[i].share;
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].fixed > 0 || items[i].share <= 0) continue;
    const int size =
        shares > 0 ? static_cast<int>(static_cast<long long>(left) * items[i].share / shares) : 0;
    sizes[i] = std::max(0, size);
    left -= size;
    shares -= items[i].share;
  }
  return sizes;
}

}  // namespace ruvo::widgets

// A scrollable view of multi-line text.
//
// With dynamic colours on, style tags in square brackets are applied, not
// shown: "[fg]", "[fg:bg]", "[fg:bg:attrs]", where a colour is a name
// ("red", "white", "violet", ...) or "#rrggbb", "-" resets a part to the
// view's default and an empty part keeps it; attrs are letters from
// "bdilsu" (bold, dim, italic, blink, strike-through, underline; "r" for
// reverse); "[-]" resets everything. Anything else in brackets is text.
// "[tag[]" shows the literal "[tag]".
//
// Wrapping: with wrap on, lines longer than the width continue on the next
// row, at word boundaries with word wrap on. Keys: Up/Down scroll by a row,
// Page Up/Down by a page, Home/End to the top and bottom.
//
// Not thread-safe (see widget.h).
#pragma once

#include <string>
#include <vector>

#include "widgets/widget.h"

namespace ruvo::widgets {

// One run of text in one style.
struct StyledRun {
  std::string text;
  Style style;
  bool operator==(const StyledRun&) const = default;
};

// Parses style tags in `text` (see above) starting from `base`.
std::vector<StyledRun> ParseStyleTags(std::string_view text, Style base);

// Breaks `line` (no newlines) into rows of at most `width` columns; at word
// boundaries (after spaces) when `word_wrap`. Returns byte ranges
// [begin, end) of each row.
std::vector<std::pair<size_t, size_t>> WrapLine(std::string_view line, int width, bool word_wrap);

class TextView : public Widget {
 public:
  TextView();

  void SetText(std::string text);
  const std::string& text() const { return text_; }
  void Clear() { SetText(""); }
  void SetDynamicColors(bool on) { dynamic_colors_ = on; }
  void SetWrap(bool on) { wrap_ = on; }
  void SetWordWrap(bool on) { word_wrap_ = on; }
  void SetScrollable(bool on) { scrollable_ = on; }
  void SetTextAlign(Align align) { align_ = align; }
  void SetTextColor(Color c) { text_color_ = c; }

  void ScrollTo(int row) {
    row_offset_ = row < 0 ? 0 : row;
    track_end_ = false;
  }
  void ScrollToBeginning() { ScrollTo(0); }
  void ScrollToEnd() { track_end_ = true; }
  int scroll_offset() const { return row_offset_; }

  void Draw(Screen& screen) override;
  bool HandleKey(const KeyEvent& key) override;

 private:
  std::string text_;
  bool dynamic_colors_ = false;
  bool wrap_ = true;
  bool word_wrap_ = false;
  bool scrollable_ = true;
  Align align_ = Align::kLeft;
  Color text_color_;
  int row_offset_ = 0;
  bool track_end_ = false;
  int page_rows_ = 0;  // rows shown at the last draw
};

}  // namespace ruvo::widgets

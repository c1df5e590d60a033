// The base of every widget: a rectangle on the screen, an optional border
// with a centred title, inner padding, a background, focus and a key capture.
//
// Layout protocol: a container gives each child its rectangle with
// SetRect() and then calls the child's Draw(); a widget draws only inside
// its rectangle (the screen clips at its edges). inner_rect() is the area
// inside the border and the padding.
//
// Keys: the Application sends each key down the chain of widgets from the
// root to the focused widget. At each level the widget's key capture, when
// it has one, sees the key first and returns it to let it pass or nullopt to
// consume it; a key that passes every capture reaches the focused widget's
// HandleKey().
//
// Focus: Application::SetFocus(w) gives the focus to w or, when w is a
// container, to its focus item (FocusTarget(), followed down the tree).
//
// Not thread-safe: widgets belong to the event-loop task. Other tasks change
// them only through Application::QueueUpdateDraw().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/key.h"
#include "terminal/screen.h"
#include "terminal/style.h"
#include "widgets/theme.h"

namespace ruvo::widgets {

using terminal::Key;
using terminal::KeyEvent;
using terminal::Screen;
using terminal::Style;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

enum class Align { kLeft, kCenter, kRight };

// Sees a key before the widget; returns it to let it pass, nullopt to
// consume it.
using InputCapture = std::function<std::optional<KeyEvent>(const KeyEvent&)>;

class Widget {
 public:
  Widget();
  virtual ~Widget() = default;
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // Geometry.
  virtual void SetRect(Rect rect) { rect_ = rect; }
  Rect rect() const { return rect_; }
  // Inside the border and the padding; never negative.
  Rect inner_rect() const;

  // The box.
  void SetBorder(bool border) { border_ = border; }
  bool HasBorder() const { return border_; }
  void SetTitle(std::string title) { title_ = std::move(title); }
  const std::string& title() const { return title_; }
  void SetTitleColor(Color c) { title_color_ = c; }
  void SetBorderColor(Color c) { border_color_ = c; }
  void SetBackgroundColor(Color c) { background_ = c; }
  Color background_color() const { return background_; }
  // Cells between the border (or the edge) and the content.
  void SetBorderPadding(int top, int bottom, int left, int right);
  // When false the widget leaves its background alone, so what was drawn
  // beneath it stays visible where it draws nothing.
  void SetClearBackground(bool clear) { clear_background_ = clear; }

  // Draws the widget into its rectangle. The default draws the box only.
  virtual void Draw(Screen& screen);

  // Keys.
  void SetInputCapture(InputCapture capture) { capture_ = std::move(capture); }
  const InputCapture& input_capture() const { return capture_; }
  // The widget's own handling of a key, called on the focused widget once
  // the captures have let the key pass. Returns whether the widget used it.
  virtual bool HandleKey(const KeyEvent&) { return false; }

  // Focus.
  // The item that receives the focus when this widget is given it; nullptr
  // when the widget takes it itself.
  virtual Widget* FocusTarget() { return nullptr; }
  // True when this widget or anything inside it has the focus.
  virtual bool HasFocus() const;
  // The widgets directly inside this one.
  virtual std::vector<Widget*> Children() const { return {}; }

 protected:
  // Fills the background (unless switched off) and draws border and title.
  void DrawBox(Screen& screen);
  Style BackgroundStyle() const {
    return Style{}.Foreground(DefaultTheme().primary_text).Background(background_);
  }
  bool OwnFocus() const { return focused_; }

 private:
  friend class Application;

  Rect rect_;
  bool border_ = false;
  std::string title_;
  Color title_color_;
  Color border_color_;
  Color background_;
  int pad_top_ = 0, pad_bottom_ = 0, pad_left_ = 0, pad_right_ = 0;
  bool clear_background_ = true;
  InputCapture capture_;
  bool focused_ = false;  // set by Application::SetFocus
};

// How a line break is drawn in one-line places (input fields, table cells).
inline constexpr std::string_view kLineBreakGlyph = "\u21B5";  // ↵
// Whether `text` holds "\r" or "\n".
bool HasLineBreak(std::string_view text);
// `text` with every line break ("\r\n", "\r" or "\n") as kLineBreakGlyph.
std::string ShowLineBreaks(std::string_view text);

// How a text cut to fit its room ends, so that a cut number or name is never
// taken for a whole, different one.
inline constexpr std::string_view kCutMark = "\u2026";  // …
// `text` when it fits in `width` columns; else as many of its first
// graphemes as fit in width - 1 columns, then kCutMark. Columns are counted
// as the screen draws them (terminal::SplitGraphemes).
std::string FitToWidth(std::string_view text, int width);

// Splits `total` cells among items: fixed sizes first, then the shares in
// item order, each share taking (left) * share / (shares not yet served) in
// integer arithmetic, so the last share takes the remainder. An entry with
// fixed > 0 is fixed; otherwise it takes `share` shares. Sizes that come out
// negative are 0.
struct SizeSpec {
  int fixed = 0;
  int share = 0;
};
std::vector<int> DistributeSizes(int total, const std::vector<SizeSpec>& items);

}  // namespace ruvo::widgets

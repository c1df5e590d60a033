/*
 * Edits and draws an InputField's text. Every change goes through Edit, which builds the would-be
 * text, lets the acceptance check refuse it when asked to, then stores it, moves the cursor past
 * the insertion and runs the changed action. HandleKey maps keys to such edits or to cursor moves,
 * and Paste first cleans a bracketed paste with PastedCharacters. Cursor moves and deletions step
 * by grapheme through SplitGraphemes. Draw lays out label, field, right text and placeholder, then
 * adjusts the scroll offset_ so the cursor column stays inside the field.
 */
#include "widgets/input_field.h"

#include <algorithm>

#include "common/utf8.h"
#include "terminal/cell.h"

namespace ruvo::widgets {
namespace {

// Byte offset of the grapheme boundary before / after `pos`.
size_t PrevBoundary(const std::string& text, size_t pos) {
  // Scans graphemes until one starts at or past pos; the last start before that is the boundary,
  // and it is 0 when pos is at or within the first grapheme.
  size_t prev = 0;
  for (const terminal::Grapheme& g : terminal::SplitGraphemes(text)) {
    if (g.begin >= pos) break;
    prev = g.begin;
  }
  return prev;
}

size_t NextBoundary(const std::string& text, size_t pos) {
  for (const terminal::Grapheme& g : terminal::SplitGraphemes(text)) {
    // The first grapheme starting at or past pos ends at the next boundary; at the end of the text
    // the result is text.size(). Example: in "ab" from 1, the grapheme 'b' gives 2.
    if (g.begin >= pos) return g.end;
  }
  return text.size();
}

// The characters of a paste as typing would produce them, line breaks kept
// as '\n'.
std::u32string PastedCharacters(std::string_view raw) {
  std::u32string out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t len = 0;
    char32_t c = DecodeUtf8(raw.substr(i), len);
    // A U+FFFD that used one byte marks a byte that did not decode; a U+FFFD encoded in the text
    // spans three bytes and is kept.
    const bool invalid = c == 0xFFFD && len == 1;
    i += len;
    if (invalid) continue;
    if (c == '\r') {
      // "\r\n" is consumed as one line break, and a lone "\r" becomes one as well.
      if (i < raw.size() && raw[i] == '\n') ++i;
      c = '\n';
    }
    // Converted before the unsafe check, so a tab is kept as a space rather than dropped.
    if (c == '\t') c = ' ';
    // '\n' is exempt from the check so that line breaks survive as characters.
    if (c != '\n' && terminal::IsUnsafeChar(c)) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

InputField::InputField()
    : label_color_(DefaultTheme().secondary_text),
      field_background_(DefaultTheme().contrast_background),
      field_text_(DefaultTheme().primary_text),
      right_text_color_(DefaultTheme().secondary_text) {}

// No acceptance check runs, but the changed action still does.
void InputField::SetText(std::string text) {
  text_ = std::move(text);
  cursor_ = text_.size();
  if (changed_) changed_(text_);
}

bool InputField::Edit(size_t begin, size_t end, const std::string& insert,
                      std::optional<char32_t> ch, bool checked) {
  // begin and end must be byte offsets on boundaries, with begin <= end <= text_.size().
  std::string next = text_.substr(0, begin) + insert + text_.substr(end);
  // A refusal returns before anything changes, leaving text and cursor as they were; unchecked
  // edits, and all edits in a field with no check, always go through.
  if (checked && accept_ && !accept_(next, ch)) return false;
  text_ = std::move(next);
  cursor_ = begin + insert.size();
  // Runs for every applied edit, even one that removes nothing, such as Ctrl-K at the end.
  if (changed_) changed_(text_);
  return true;
}

void InputField::Paste(std::string_view raw) {
  // Keeps the cursor within the text before the text is split at it.
  cursor_ = std::min(cursor_, text_.size());
  const std::u32string chars = PastedCharacters(raw);
  std::string insert;
  if (!accept_) {
    for (char32_t c : chars) AppendUtf8(c, insert);
  } else {
    const std::string before = text_.substr(0, cursor_);
    const std::string after = text_.substr(cursor_);
    // Each character is judged on the text with the characters accepted so far in place, so a
    // refused one leaves no gap in later checks. Characters past kMaxCheckedPaste are dropped
    // without asking.
    for (size_t n = 0; n < chars.size() && n < kMaxCheckedPaste; ++n) {
      std::string ch;
      AppendUtf8(chars[n], ch);
      if (accept_(before + insert + ch + after, chars[n])) insert += ch;
    }
  }
  // The characters were already checked, so the combined insert goes in unchecked; a paste that
  // leaves nothing makes no edit and no changed call.
  if (!insert.empty()) Edit(cursor_, cursor_, insert, std::nullopt, false);
}

bool InputField::HandleKey(const KeyEvent& key) {
  cursor_ = std::min(cursor_, text_.size());
  switch (key.key) {
    case Key::kRune: {
      // Returning false leaves Alt or Meta keys to other handlers; nothing is inserted or asked.
      if (key.mods & (terminal::kModAlt | terminal::kModMeta)) return false;
      std::string ch;
      AppendUtf8(key.rune, ch);
      Edit(cursor_, cursor_, ch, key.rune, true);
      return true;
    }
    case Key::kPaste: Paste(key.text); return true;
    case Key::kCtrlV: {
      // The clipboard text is inserted as returned, without the cleaning a bracketed paste gets,
      // and is checked once as a whole with no character. An empty clipboard still asks the check
      // about the unchanged text.
      const std::string pasted = clipboard_ ? clipboard_() : std::string();
      Edit(cursor_, cursor_, pasted, std::nullopt, true);
      return true;
    }
    case Key::kEnter:
      // Only Alt or Meta with line breaks enabled inserts a break; otherwise Enter, plain or
      // modified, runs the done action.
      if (line_breaks_ && (key.mods & (terminal::kModAlt | terminal::kModMeta))) {
        Edit(cursor_, cursor_, "\n", U'\n', true);
        return true;
      }
      if (done_) done_(key.key);
      // The key counts as handled even without a done action.
      return true;
    case Key::kTab:
    case Key::kEscape:
    case Key::kBacktab:
      if (done_) done_(key.key);
      return true;
    case Key::kLeft: cursor_ = PrevBoundary(text_, cursor_); return true;
    case Key::kRight: cursor_ = NextBoundary(text_, cursor_); return true;
    case Key::kHome:
    case Key::kCtrlA: cursor_ = 0; return true;
    case Key::kEnd:
    case Key::kCtrlE: cursor_ = text_.size(); return true;
    case Key::kBackspace:
    case Key::kBackspace2:
      // Removes the whole grapheme before the cursor, unchecked, so a multi-byte character goes at
      // once.
      if (cursor_ > 0) Edit(PrevBoundary(text_, cursor_), cursor_, "", std::nullopt, false);
      return true;
    case Key::kDelete:
    case Key::kCtrlD:
      if (cursor_ < text_.size())
        Edit(cursor_, NextBoundary(text_, cursor_), "", std::nullopt, false);
      return true;
    case Key::kCtrlK: Edit(cursor_, text_.size(), "", std::nullopt, false); return true;
    case Key::kCtrlU: Edit(0, text_.size(), "", std::nullopt, false); return true;
    case Key::kCtrlW: {
      // Skips spaces backwards, then the word before them. Comparing bytes with ' ' stays on UTF-8
      // boundaries because no multi-byte sequence contains that byte. Example: "foo bar  " with
      // the cursor at the end leaves "foo ".
      size_t begin = cursor_;
      while (begin > 0 && text_[begin - 1] == ' ') --begin;
      while (begin > 0 && text_[begin - 1] != ' ') --begin;
      Edit(begin, cursor_, "", std::nullopt, false);
      return true;
    }
    // Unhandled keys are not consumed.
    default: return false;
  }
}

void InputField::Draw(Screen& screen) {
  DrawBox(screen);
  const Rect inner = inner_rect();
  if (inner.width <= 0 || inner.height <= 0) return;
  const Style base = BackgroundStyle();
  const int y = inner.y;
  int x = inner.x;
  const int right = inner.x + inner.width;
  // A set label width overrides the label's display width; either one is capped at the inner width
  // below.
  const int label_width = label_width_ > 0 ? label_width_ : terminal::StringWidth(label_);
  // The label of the focused field is reversed, as a focused list's double
  // border marks the list: the cursor alone is easy to miss.
  terminal::Style label_style = base.Foreground(label_color_);
  if (OwnFocus()) label_style = label_style.Attributes(label_style.attrs | terminal::kAttrReverse);
  terminal::PrintText(screen, x, y, std::min(label_width, inner.width), label_, label_style);
  x += std::min(label_width, inner.width);
  int field_width = right - x;
  if (field_width_ > 0) field_width = std::min(field_width, field_width_);
  if (field_width <= 0) return;
  const Style field = base.Foreground(field_text_).Background(field_background_);
  for (int i = 0; i < field_width; ++i) screen.SetContent(x + i, y, ' ', {}, field);
  if (right_text_) {
    const std::string right = right_text_(text_);
    // The right text gives way first when the field is narrow: at least
    // half of the field stays for editing.
    const int width = terminal::StringWidth(right);
    // Example: a 13-column field allows a right text up to width 5 (5 plus the gap is 6, which is
    // 13/2); a 7-column field allows width 2 at most.
    if (width > 0 && width + 1 <= field_width / 2) {
      terminal::PrintText(screen, x + field_width - width, y, width, right,
                          field.Foreground(right_text_color_));
      field_width -= width + 1;
    }
  }

  // The placeholder shows only while the text is empty, so the text loop below draws nothing over
  // it.
  if (text_.empty() && !placeholder_.empty()) {
    terminal::PrintText(screen, x, y, field_width, placeholder_,
                        field.Attributes(terminal::kAttrDim));
  }
  // Scroll so that the cursor stays inside the field (one column for it at
  // the end).
  cursor_ = std::min(cursor_, text_.size());
  const int cursor_column = terminal::StringWidth(std::string_view(text_).substr(0, cursor_));
  if (cursor_column < offset_) offset_ = cursor_column;
  // Example: a cursor at column 10 in a 7-column field gives offset 4, showing columns 4 to 10,
  // the last of them the cursor's.
  if (cursor_column >= offset_ + field_width) offset_ = cursor_column - field_width + 1;
  offset_ = std::max(0, offset_);
  int column = 0;
  for (const terminal::Grapheme& g : terminal::SplitGraphemes(text_)) {
    // A grapheme that starts left of offset_ is not drawn, even if it is wide and reaches into the
    // view.
    if (column >= offset_) {
      // A grapheme that would cross the field's right edge ends the drawing.
      if (column - offset_ + g.width > field_width) break;
      const std::string_view grapheme = std::string_view(text_).substr(g.begin, g.end - g.begin);
      terminal::PrintText(screen, x + column - offset_, y, g.width,
                          grapheme == "\n" ? kLineBreakGlyph : grapheme, field);
    }
    column += g.width;
  }
  // The cursor's screen column is the field start plus its text column, less the scroll.
  if (OwnFocus()) screen.ShowCursor(x + cursor_column - offset_, y);
}

}  // namespace ruvo::widgets

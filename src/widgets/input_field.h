// A one-line input field with a label.
//
// Typing: a printable character (without Alt) is inserted at the cursor if
// the acceptance check, asked with the text as it would become and the
// character, allows it. Ctrl-V pastes the clipboard's text at the cursor; the
// check is asked with the text as it would become and no character. Editing
// keys: Left/Right, Home/End (and Ctrl-A/Ctrl-E), Backspace, Delete,
// Ctrl-K (to the end), Ctrl-U (whole line), Ctrl-W (the word before the
// cursor). Tab, Enter, Escape and Backtab run the done action with the key.
// SetText() sets the text directly, without the check.
//
// With SetLineBreaks(true), Alt-Enter inserts a line break at the cursor
// (asked about like a typed "\n"); it is drawn as kLineBreakGlyph, so the
// text stays on one row. Without it Alt-Enter is Enter.
//
// The label of the field that has the focus is drawn reversed.
//
// A right text (SetRightTextFunc) is drawn at the right end of the field's
// row, inside the field, from the field's text at every draw (a counter, for
// example); the editable part is narrowed by its width and one column.
//
// A bracketed paste (Key::kPaste) is inserted at the cursor as if its
// characters were typed one by one, except that its line breaks ("\r\n",
// "\r", "\n") are kept as "\n" (drawn as kLineBreakGlyph) and never act
// as Enter; a tab becomes a space; other control characters and invalid
// bytes are dropped. With an acceptance check, each character is asked
// about as if typed and only what it allows is kept (at most
// kMaxCheckedPaste characters are considered); without one the whole text
// goes in. The done action never runs for a paste.
//
// Not thread-safe (see widget.h).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "widgets/widget.h"

namespace ruvo::widgets {

class InputField : public Widget {
 public:
  // `text` is the text as it would be after the edit; `ch` the typed
  // character, nullopt for a paste. Returns whether to allow the edit.
  using AcceptanceFunc = std::function<bool(const std::string& text, std::optional<char32_t> ch)>;
  using DoneFunc = std::function<void(Key key)>;
  using ChangedFunc = std::function<void(const std::string& text)>;
  using ClipboardFunc = std::function<std::string()>;

  // The most characters of one paste that an acceptance check is asked about.
  static constexpr size_t kMaxCheckedPaste = 4096;

  InputField();

  void SetLabel(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }
  void SetLabelColor(Color c) { label_color_ = c; }
  // Columns for the label (0: its own width).
  void SetLabelWidth(int width) { label_width_ = width; }
  void SetFieldBackgroundColor(Color c) { field_background_ = c; }
  void SetFieldTextColor(Color c) { field_text_ = c; }
  // Columns for the field (0: all that is left).
  void SetFieldWidth(int width) { field_width_ = width; }
  void SetPlaceholder(std::string text) { placeholder_ = std::move(text); }
  void SetLineBreaks(bool allow) { line_breaks_ = allow; }
  // Computes the right text from the field's text; nullptr for none.
  void SetRightTextFunc(std::function<std::string(const std::string& text)> f) {
    right_text_ = std::move(f);
  }
  void SetRightTextColor(Color c) { right_text_color_ = c; }

  // Replaces the text, bypassing the acceptance check; the cursor goes to
  // the end.
  void SetText(std::string text);
  const std::string& text() const { return text_; }

  void SetAcceptanceFunc(AcceptanceFunc f) { accept_ = std::move(f); }
  void SetDoneFunc(DoneFunc f) { done_ = std::move(f); }
  void SetChangedFunc(ChangedFunc f) { changed_ = std::move(f); }
  // Where Ctrl-V takes its text from (default: nothing to paste).
  void SetClipboard(ClipboardFunc f) { clipboard_ = std::move(f); }

  void Draw(Screen& screen) override;
  bool HandleKey(const KeyEvent& key) override;

 private:
  void Paste(std::string_view raw);
  // Replaces bytes [begin, end) with `insert` if the check allows it.
  bool Edit(size_t begin, size_t end, const std::string& insert, std::optional<char32_t> ch,
            bool checked);

  std::string label_;
  std::string text_;
  std::string placeholder_;
  size_t cursor_ = 0;  // byte offset into text_, on a character boundary
  int offset_ = 0;     // first column of text shown
  int label_width_ = 0;
  int field_width_ = 0;
  Color label_color_, field_background_, field_text_;
  bool line_breaks_ = false;
  std::function<std::string(const std::string&)> right_text_;
  Color right_text_color_;
  AcceptanceFunc accept_;
  DoneFunc done_;
  ChangedFunc changed_;
  ClipboardFunc clipboard_;
};

}  // namespace ruvo::widgets

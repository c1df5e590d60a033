// A list of entries, each a main text and an optional secondary text, one
// entry current at a time.
//
// Keys: Up/Down (and Backtab/Tab) move the current entry by one, Page
// Up/Down by a page, Home/End to the first/last; each move to another entry
// runs the change action with the new current entry. Space and Enter run the
// current entry's action and then the list's selected action. Other keys do
// nothing.
//
// First-entry rule: when the list receives its first entry, the change
// action runs once for entry 0 (from inside AddItem).
//
// An entry may be added without its main text: the main-text function works
// it out the first time it is needed (drawn, asked for, handed to an
// action), so that a long list pays only for the entries shown.
//
// Actions run on the event-loop task and may change the list (add entries,
// move the current one); no reference into the list is held across them.
// Not thread-safe (see widget.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "widgets/widget.h"

namespace ruvo::widgets {

class List : public Widget {
 public:
  using ChangedFunc = std::function<void(int index, const std::string& main_text,
                                         const std::string& secondary_text)>;
  using ItemAction = std::function<void()>;
  // The main text of the entry at `index`.
  using MainTextFunc = std::function<std::string(int index)>;

  List();

  // Appends an entry; `selected` (may be empty) runs on Space/Enter while it
  // is current. Without a main text, the main-text function gives it when
  // needed.
  void AddItem(std::optional<std::string> main, std::string secondary_text, ItemAction selected);
  void SetMainTextFunc(MainTextFunc f) { main_text_func_ = std::move(f); }
  void Clear();
  int item_count() const { return static_cast<int>(items_.size()); }
  // -1 when the list is empty.
  int current_item() const { return items_.empty() ? -1 : current_; }
  // Moves the current entry (clamped) and, unless `run_changed` is false,
  // runs the change action if it moved.
  void SetCurrentItem(int index, bool run_changed = true);
  // REQUIRES: 0 <= index < item_count()
  const std::string& main_text(int index) const;
  // Replaces an entry's main text (none: the main-text function gives it
  // again when needed); runs no action. REQUIRES: index valid.
  void SetMainText(int index, std::optional<std::string> main_text);
  // Every entry's main text is given again by the main-text function.
  void ForgetMainTexts();
  // Moves the entry at `from` to position `to` (both valid), shifting the
  // ones between. The current entry stays the same entry (its index follows
  // it); no action runs.
  void MoveItem(int from, int to);
  const std::string& secondary_text(int index) const { return items_[index].secondary; }

  void ShowSecondaryText(bool show) { show_secondary_ = show; }
  // Highlight the current entry only while the list has the focus.
  void SetSelectedFocusOnly(bool focus_only) { selected_focus_only_ = focus_only; }
  // Highlight the whole row, not just the text.
  void SetHighlightFullLine(bool full) { highlight_full_line_ = full; }
  void SetMainTextColor(Color c) { main_color_ = c; }
  void SetSecondaryTextColor(Color c) { secondary_color_ = c; }
  void SetSelectedTextColor(Color c) { selected_text_ = c; }
  void SetSelectedBackgroundColor(Color c) { selected_background_ = c; }

  void SetChangedFunc(ChangedFunc f) { changed_ = std::move(f); }
  void SetSelectedFunc(ChangedFunc f) { selected_ = std::move(f); }

  void Draw(Screen& screen) override;
  bool HandleKey(const KeyEvent& key) override;

 private:
  struct Item {
    // Unset until the main-text function gives it (see main_text()).
    std::optional<std::string> main;
    std::string secondary;
    ItemAction action;
  };
  void MoveTo(int index, bool run_changed = true);
  int RowsPerItem() const { return show_secondary_ ? 2 : 1; }

  // Mutable: main texts are worked out when first asked for.
  mutable std::vector<Item> items_;
  MainTextFunc main_text_func_;
  int current_ = 0;
  int offset_ = 0;  // first entry on screen
  bool show_secondary_ = true;
  bool selected_focus_only_ = false;
  bool highlight_full_line_ = true;
  Color main_color_, secondary_color_, selected_text_, selected_background_;
  ChangedFunc changed_;
  ChangedFunc selected_;
};

}  // namespace ruvo::widgets

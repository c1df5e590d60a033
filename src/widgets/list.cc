/*
 * Keeps the entries in one vector with the current index and the first entry on screen, working
 * out main texts lazily through the main-text function and caching them in each entry. Moves go
 * through MoveTo, which clamps the index and runs the change action only when the current entry
 * changes; AddItem runs it once for the first entry. Draw recomputes the scroll offset every time
 * so the current entry stays on screen. Actions get copies of the texts, because they may change
 * the list.
 */
#include "widgets/list.h"

#include <algorithm>

namespace ruvo::widgets {

List::List()
    : main_color_(DefaultTheme().primary_text),
      secondary_color_(DefaultTheme().tertiary_text),
      selected_text_(DefaultTheme().primitive_background),
      selected_background_(DefaultTheme().primary_text) {}

void List::AddItem(std::optional<std::string> main, std::string secondary_text,
                   ItemAction selected) {
  items_.push_back(Item{std::move(main), std::move(secondary_text), std::move(selected)});
  // Only the first entry: later ones leave current_ and the change action alone, and after Clear
  // the next entry counts as the first again.
  if (items_.size() == 1) {
    current_ = 0;
    if (changed_) {
      // Copies: the action may add entries, which moves the storage.
      const std::string main = main_text(0);
      const std::string secondary = items_[0].secondary;
      changed_(0, main, secondary);
    }
  }
}

const std::string& List::main_text(int index) const {
  // Fills the cache through the mutable vector from a const method; with no function set, an empty
  // text is cached. The returned reference lasts only until the vector changes.
  std::optional<std::string>& main = items_[index].main;
  if (!main) main = main_text_func_ ? main_text_func_(index) : std::string();
  return *main;
}

void List::SetMainText(int index, std::optional<std::string> main_text) {
  items_[index].main = std::move(main_text);
}

void List::ForgetMainTexts() {
  for (Item& item : items_) item.main.reset();
}

void List::Clear() {
  items_.clear();
  current_ = 0;
  offset_ = 0;
}

void List::MoveItem(int from, int to) {
  if (from == to) return;
  Item moved = std::move(items_[from]);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, std::move(moved));
  // Example: current 1 in abcd, with d moved from 3 to 0, gives dabc; b's new index is 2 through
  // the from > current branch.
  if (current_ == from) {
    current_ = to;
  } else if (from < current_ && to >= current_) {
    --current_;
  } else if (from > current_ && to <= current_) {
    ++current_;
  }
}

void List::SetCurrentItem(int index, bool run_changed) {
  // With no entries, the clamp in MoveTo would get an upper bound of -1.
  if (items_.empty()) return;
  MoveTo(index, run_changed);
}

void List::MoveTo(int index, bool run_changed) {
  index = std::clamp(index, 0, item_count() - 1);
  // No move, no action: Down on the last entry runs nothing.
  if (index == current_) return;
  current_ = index;
  if (changed_ && run_changed) {
    const std::string main = main_text(index);
    const std::string secondary = items_[index].secondary;
    changed_(index, main, secondary);
  }
}

bool List::HandleKey(const KeyEvent& key) {
  if (items_.empty()) return false;
  // Entries that fit in the inner area: 10 rows with secondary text shown make a page of 5; never
  // less than 1.
  const int page = std::max(1, inner_rect().height / RowsPerItem());
  switch (key.key) {
    case Key::kUp:
    case Key::kBacktab: MoveTo(current_ - 1); return true;
    case Key::kDown: MoveTo(current_ + 1); return true;
    case Key::kPgUp: MoveTo(current_ - page); return true;
    case Key::kPgDn: MoveTo(current_ + page); return true;
    case Key::kHome: MoveTo(0); return true;
    case Key::kEnd: MoveTo(item_count() - 1); return true;
    case Key::kEnter: break;
    case Key::kRune:
      // Alt-Space and every other character are left unhandled.
      if (key.rune != ' ' || (key.mods & terminal::kModAlt)) return false;
      break;
    default: return false;
  }
  // Space or Enter: the entry's own action, then the list's.
  const int index = current_;
  // Copied before either action runs, since the actions may add or move entries.
  const ItemAction action = items_[index].action;
  const std::string main = main_text(index);
  const std::string secondary = items_[index].secondary;
  if (action) action();
  if (selected_) selected_(index, main, secondary);
  return true;
}

void List::Draw(Screen& screen) {
  DrawBox(screen);
  const Rect inner = inner_rect();
  if (inner.width <= 0 || inner.height <= 0) return;
  const int per = RowsPerItem();
  const int visible = std::max(1, inner.height / per);
  // Keeps the index valid if the list changed since the last draw.
  current_ = std::clamp(current_, 0, std::max(0, item_count() - 1));
  // Scrolls only as far as needed: 101 one-row entries in 3 rows with current 100 give offset 98.
  // The clamp below stops the list from ending on blank rows.
  if (current_ < offset_) offset_ = current_;
  if (current_ >= offset_ + visible) offset_ = current_ - visible + 1;
  offset_ = std::clamp(offset_, 0, std::max(0, item_count() - visible));
  const Style base = BackgroundStyle();
  // Without the focus-only setting, the current entry is highlighted whether or not the list has
  // the focus.
  const bool highlight = !selected_focus_only_ || HasFocus();
  // An entry is drawn only if all of its rows fit, and only the drawn entries have their main
  // texts worked out.
  for (int i = offset_, y = inner.y; i < item_count() && y + per <= inner.y + inner.height;
       ++i, y += per) {
    const bool selected = highlight && i == current_;
    const Style sel = base.Foreground(selected_text_).Background(selected_background_);
    Style main = selected ? sel : base.Foreground(main_color_);
    // Paints the whole row in the selected style first; the text then goes on top.
    if (selected && highlight_full_line_) {
      for (int x = inner.x; x < inner.x + inner.width; ++x) screen.SetContent(x, y, ' ', {}, sel);
    }
    terminal::PrintText(screen, inner.x, y, inner.width, FitToWidth(main_text(i), inner.width),
                        main);
    if (show_secondary_) {
      terminal::PrintText(screen, inner.x, y + 1, inner.width,
                          FitToWidth(items_[i].secondary, inner.width),
                          base.Foreground(secondary_color_));
    }
  }
}

}  // namespace ruvo::widgets

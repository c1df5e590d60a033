/*
 * Lays out a Flex's items on each draw. The border is drawn, then the inner extent along the
 * direction is shared out by DistributeSizes from each item's fixed size and proportion. Each
 * non-null item is given its rect and drawn in order. FocusTarget and Children walk the same item
 * list.
 */
#include "widgets/flex.h"

namespace ruvo::widgets {

void Flex::AddItem(std::shared_ptr<Widget> item, int fixed_size, int proportion, bool focus) {
  items_.push_back(Item{std::move(item), fixed_size, proportion, focus});
}

void Flex::Draw(Screen& screen) {
  DrawBox(screen);
  const Rect inner = inner_rect();
  std::vector<SizeSpec> wanted;
  wanted.reserve(items_.size());
  for (const Item& item : items_) wanted.push_back(SizeSpec{item.fixed, item.proportion});
  const bool row = direction_ == Direction::kRow;
  // One size per item, in item order, so sizes[i] belongs to items_[i].
  const std::vector<int> sizes = DistributeSizes(row ? inner.width : inner.height, wanted);
  int pos = row ? inner.x : inner.y;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].widget != nullptr) {
      const Rect r = row ? Rect{pos, inner.y, sizes[i], inner.height}
                         : Rect{inner.x, pos, inner.width, sizes[i]};
      items_[i].widget->SetRect(r);
      items_[i].widget->Draw(screen);
    }
    // Null items still take their size, leaving empty space.
    pos += sizes[i];
  }
}

Widget* Flex::FocusTarget() {
  for (const Item& item : items_) {
    // The first item marked for focus that has a widget wins; later marks are ignored.
    if (item.focus && item.widget != nullptr) return item.widget.get();
  }
  return nullptr;
}

std::vector<Widget*> Flex::Children() const {
  std::vector<Widget*> out;
  for (const Item& item : items_) {
    if (item.widget != nullptr) out.push_back(item.widget.get());
  }
  return out;
}

}  // namespace ruvo::widgets

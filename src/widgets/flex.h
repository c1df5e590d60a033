// A container that lines its items up in a row (left to right) or a column
// (top to bottom). Sizes along the direction follow DistributeSizes: fixed
// items first, then the shares; across the direction every item takes the
// whole extent. An item may be null (empty space).
//
// Not thread-safe (see widget.h).
#pragma once

#include <memory>
#include <vector>

#include "widgets/widget.h"

namespace ruvo::widgets {

class Flex : public Widget {
 public:
  enum class Direction {
    kRow,     // items side by side, left to right
    kColumn,  // items stacked, top to bottom
  };

  explicit Flex(Direction direction = Direction::kRow) : direction_(direction) {}

  void SetDirection(Direction direction) { direction_ = direction; }
  // `fixed_size` > 0 is a size in cells and ignores `proportion`; otherwise
  // the item takes `proportion` shares. `focus` marks the item that gets the
  // focus when the flex is given it.
  void AddItem(std::shared_ptr<Widget> item, int fixed_size, int proportion, bool focus);
  void Clear() { items_.clear(); }
  int ItemCount() const { return static_cast<int>(items_.size()); }

  void Draw(Screen& screen) override;
  Widget* FocusTarget() override;
  std::vector<Widget*> Children() const override;

 private:
  struct Item {
    std::shared_ptr<Widget> widget;
    int fixed;
    int proportion;
    bool focus;
  };
  Direction direction_;
  std::vector<Item> items_;
};

}  // namespace ruvo::widgets

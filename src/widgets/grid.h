// A grid of rows and columns with items placed on cells, each spanning one
// or more rows and columns.
//
// Row and column sizes: a value of 1 or more is fixed in cells; 0 is one
// share of what the fixed ones leave; -n is n shares. Shares follow
// DistributeSizes, so a share that comes out negative (fixed sizes larger
// than the grid) is 0 and the content is cut off at the grid's edge. Rows
// or columns beyond those defined take one share each.
//
// With SetFitToArea(true), fixed sizes larger than the grid shrink instead
// (the largest first) until they fit, so a box of fixed size in the middle
// stays whole on a small screen, borders and all.
//
// Not thread-safe (see widget.h).
#pragma once

#include <memory>
#include <vector>

#include "widgets/widget.h"

namespace ruvo::widgets {

class Grid : public Widget {
 public:
  void SetRows(std::vector<int> rows) { rows_ = std::move(rows); }
  void SetColumns(std::vector<int> columns) { columns_ = std::move(columns); }
  void SetFitToArea(bool fit) { fit_ = fit; }
  // Places `item` at (row, column) spanning the given rows and columns. It is
  // shown only while the grid is at least `min_grid_height` x
  // `min_grid_width` (0 for no minimum). `focus` marks the focus item.
  void AddItem(std::shared_ptr<Widget> item, int row, int column, int row_span, int column_span,
               int min_grid_height, int min_grid_width, bool focus);
  void Clear() { items_.clear(); }

  void Draw(Screen& screen) override;
  Widget* FocusTarget() override;
  std::vector<Widget*> Children() const override;

 private:
  struct Item {
    std::shared_ptr<Widget> widget;
    int row, column, row_span, column_span, min_height, min_width;
    bool focus;
  };
  std::vector<int> rows_;
  std::vector<int> columns_;
  std::vector<Item> items_;
  bool fit_ = false;
};

}  // namespace ruvo::widgets

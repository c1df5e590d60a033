/*
 * Places a grid's items on row and column tracks computed at each draw. Tracks turns the defined
 * sizes into SizeSpecs, may shrink the fixed ones to fit, and returns cumulative start positions.
 * Draw takes each item's rect from the start of its first track and the start of the track one
 * past its last. The track counts must therefore cover every item's span.
 */
#include "widgets/grid.h"

#include <algorithm>

namespace ruvo::widgets {
namespace {

// Start positions (size + 1 entries) of tracks defined by `values` across
// `total` cells, extended with one-share tracks up to `count`.
std::vector<int> Tracks(const std::vector<int>& values, int count, int origin, int total, bool fit) {
  std::vector<SizeSpec> wanted;
  int fixed = 0;
  for (int i = 0; i < count; ++i) {
    const int v = i < static_cast<int>(values.size()) ? values[i] : 0;
    // A positive value is fixed cells. Zero, and every track past the end of values, is one share;
    // -n is n shares.
    wanted.push_back(v > 0 ? SizeSpec{v, 0} : SizeSpec{0, v == 0 ? 1 : -v});
    fixed += std::max(0, v);
  }
  // Shrink the largest fixed track, one cell at a time, until all fit.
  for (int excess = fixed - std::max(0, total); fit && excess > 0; --excess) {
    auto largest = std::max_element(wanted.begin(), wanted.end(),
                                    [](const auto& a, const auto& b) { return a.fixed < b.fixed; });
    // Stops when no fixed track can go below one cell, or when no track is fixed at all (share
    // tracks have fixed 0); DistributeSizes then cuts off the rest.
    if (largest == wanted.end() || largest->fixed <= 1) break;
    --largest->fixed;
  }
  const std::vector<int> sizes = DistributeSizes(total, wanted);
  // starts[i] is where track i begins and starts[count] is the end, so a span reaching the last
  // track has an end to index.
  std::vector<int> starts(sizes.size() + 1, origin);
  for (size_t i = 0; i < sizes.size(); ++i) starts[i + 1] = starts[i] + sizes[i];
  return starts;
}

}  // namespace

void Grid::AddItem(std::shared_ptr<Widget> item, int row, int column, int row_span, int column_span,
                   int min_grid_height, int min_grid_width, bool focus) {
  // Negative positions are raised to 0 and spans to at least 1, so every item covers at least one
  // cell.
  items_.push_back(Item{std::move(item), std::max(0, row), std::max(0, column),
                        std::max(1, row_span), std::max(1, column_span), min_grid_height,
                        min_grid_width, focus});
}

void Grid::Draw(Screen& screen) {
  DrawBox(screen);
  const Rect inner = inner_rect();
  int row_count = static_cast<int>(rows_.size());
  int column_count = static_cast<int>(columns_.size());
  // Items may reach past the defined rows and columns; the counts grow to cover them, and the
  // extra tracks take one share each.
  for (const Item& item : items_) {
    row_count = std::max(row_count, item.row + item.row_span);
    column_count = std::max(column_count, item.column + item.column_span);
  }
  const std::vector<int> ys = Tracks(rows_, row_count, inner.y, inner.height, fit_);
  const std::vector<int> xs = Tracks(columns_, column_count, inner.x, inner.width, fit_);
  for (const Item& item : items_) {
    if (item.widget == nullptr) continue;
    // The minimum is compared with the whole grid's inner size, not with the item's cell.
    if (inner.height < item.min_height || inner.width < item.min_width) continue;
    const Rect r{xs[item.column], ys[item.row], xs[item.column + item.column_span] - xs[item.column],
                 ys[item.row + item.row_span] - ys[item.row]};
    // Tracks that came out zero or negative leave no room, so the item is neither placed nor
    // drawn.
    if (r.width <= 0 || r.height <= 0) continue;
    item.widget->SetRect(r);
    item.widget->Draw(screen);
  }
}

Widget* Grid::FocusTarget() {
  for (const Item& item : items_) {
    if (item.focus && item.widget != nullptr) return item.widget.get();
  }
  return nullptr;
}

std::vector<Widget*> Grid::Children() const {
  std::vector<Widget*> out;
  for (const Item& item : items_) {
    if (item.widget != nullptr) out.push_back(item.widget.get());
  }
  return out;
}

}  // namespace ruvo::widgets

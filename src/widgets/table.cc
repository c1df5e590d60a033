/*
 * Keeps table cells in memory (TableData) and draws any TableContent as a scrolling table with an
 * optional row selection (Table). TableData stores rows of optional cells that may be shorter than
 * column_count(), so every read and edit checks the row's own length. Select, SetOffset,
 * ScrollToEnd and the keys only set the selection, the offsets and two flags; Draw consumes those
 * flags, clamps the offsets against the content's current counts, asks for the visible cells only
 * and draws them. Draw also replaces measured_, so the next frame measures only texts that were
 * not on screen in this one.
 */
#include "widgets/table.h"

#include <algorithm>

#include "terminal/cell.h"

namespace ruvo::widgets {

// --- TableData ---------------------------------------------------------------

std::optional<TableCell> TableData::cell(int row, int column) const {
  // Rows are ragged: a row may hold fewer cells than columns_, so a column inside the table's
  // width can still have no stored cell and reads as nullopt.
  if (row < 0 || row >= row_count() || column < 0) return std::nullopt;
  const auto& r = rows_[row];
  if (column >= static_cast<int>(r.size())) return std::nullopt;
  return r[column];
}

void TableData::InsertColumn(int column) {
  // column == columns_ is allowed and adds a column at the right end.
  if (column < 0 || column > columns_) return;
  for (auto& r : rows_) {
    // A row shorter than the insertion point is left as it is; its missing cells read as nullopt
    // anyway. For example, a row of one cell is unchanged by InsertColumn(2).
    if (column <= static_cast<int>(r.size())) r.insert(r.begin() + column, std::nullopt);
  }
  ++columns_;
}

void TableData::InsertRow(int row) {
  if (row < 0 || row > row_count()) return;
  // The new row holds no cells, so every cell in it reads as nullopt until SetCell fills it.
  rows_.insert(rows_.begin() + row, std::vector<std::optional<TableCell>>());
}

void TableData::RemoveColumn(int column) {
  if (column < 0 || column >= columns_) return;
  for (auto& r : rows_) {
    // Rows too short to reach the column lose nothing, but columns_ still drops by one below.
    if (column < static_cast<int>(r.size())) r.erase(r.begin() + column);
  }
  --columns_;
}

void TableData::RemoveRow(int row) {
  if (row < 0 || row >= row_count()) return;
  rows_.erase(rows_.begin() + row);
}

void TableData::SetCell(int row, int column, const TableCell& cell) {
  if (row < 0 || column < 0) return;
  // Grows rows and cells up to the target. For example, SetCell(2, 1) on empty data gives rows 0
  // and 1 empty and row 2 with two slots, so row_count() is 3 and column_count() is 2.
  if (row >= row_count()) rows_.resize(static_cast<size_t>(row) + 1);
  auto& r = rows_[row];
  if (column >= static_cast<int>(r.size())) r.resize(static_cast<size_t>(column) + 1);
  r[column] = cell;
  // Only SetCell and InsertColumn widen the table; shortening a row never lowers columns_.
  columns_ = std::max(columns_, column + 1);
}

// --- Table -------------------------------------------------------------------

Table::Table() : content_(std::make_shared<TableData>()) {}

void Table::SetContent(std::shared_ptr<TableContent> content) {
  // A null content is replaced by an empty TableData, so content_ is never null and the other
  // methods dereference it without a check.
  content_ = content != nullptr ? std::move(content) : std::make_shared<TableData>();
}

TableCell Table::cell(int row, int column) const {
  std::optional<TableCell> cell = content_->cell(row, column);
  // A missing cell becomes a default TableCell: empty text in the theme's default style.
  return cell ? std::move(*cell) : TableCell();
}

void Table::SetSelectable(bool rows, bool columns) {
  rows_selectable_ = rows;
  columns_selectable_ = columns;
}

// No clamping here. A negative row stays until the next Draw sets it to 0, and the callback runs
// even when the cell was already selected.
void Table::Select(int row, int column) {
  selected_row_ = row;
  selected_column_ = column;
  clamp_to_selection_ = true;
  if (selection_changed_) selection_changed_(row, column);
}

// The row offset may be out of range until Draw clamps it; a manual offset stops following the
// end.
void Table::SetOffset(int row, int column) {
  row_offset_ = row;
  column_offset_ = std::max(0, column);
  track_end_ = false;
}

void Table::ScrollToBeginning() {
  track_end_ = false;
  row_offset_ = 0;
  column_offset_ = 0;
}

void Table::ScrollToEnd() {
  track_end_ = true;
  // This value only matters if track_end_ is cleared before the next draw; otherwise Draw replaces
  // it with the last full page.
  row_offset_ = content_->row_count();
}

// Clamps the target into the rows. For example, with 55 rows, row 49 selected and 30 rows per
// page, PgUp gives 19, and the next draw scrolls the offset up to 19.
void Table::MoveSelection(int row) {
  const int rows = content_->row_count();
  if (rows == 0) return;
  row = std::clamp(row, 0, rows - 1);
  // Landing on the last row resumes following the end; any other row stops it, so newly added rows
  // no longer scroll the view.
  track_end_ = row == rows - 1;
  clamp_to_selection_ = true;
  // An unchanged row, such as Up on row 0, skips the callback but still sets the flags above.
  if (row == selected_row_) return;
  selected_row_ = row;
  if (selection_changed_) selection_changed_(selected_row_, selected_column_);
}

bool Table::HandleKey(const KeyEvent& key) {
  // visible_rows_ comes from the last draw; before any draw it is 0, and a page is then one row.
  const int page = std::max(1, visible_rows_);
  const int rows = content_->row_count();
  // Without row selection the keys change row_offset_ directly, even below 0 or past the end; Draw
  // clamps it.
  if (!rows_selectable_) {
    // Without a selection the keys scroll.
    switch (key.key) {
      case Key::kUp: row_offset_--; break;
      case Key::kDown: row_offset_++; break;
      case Key::kPgUp: row_offset_ -= page; break;
      case Key::kPgDn: row_offset_ += page; break;
      case Key::kHome: row_offset_ = 0; break;
      case Key::kEnd: row_offset_ = rows; break;
      default: return false;
    }
    // Only End keeps following the end; every other scroll key stops it.
    track_end_ = key.key == Key::kEnd;
    return true;
  }
  switch (key.key) {
    case Key::kUp: MoveSelection(selected_row_ - 1); return true;
    case Key::kDown: MoveSelection(selected_row_ + 1); return true;
    case Key::kPgUp: MoveSelection(selected_row_ - page); return true;
    case Key::kPgDn: MoveSelection(selected_row_ + page); return true;
    case Key::kHome: MoveSelection(0); return true;
    case Key::kEnd: MoveSelection(rows - 1); return true;
    case Key::kEnter:
      if (selected_) selected_(selected_row_, selected_column_);
      return true;
    default: return false;
  }
}

// Order matters: the flags are applied before the final clamp, and cell widths come from the
// visible rows only, so column widths can change as the table scrolls.
void Table::Draw(Screen& screen) {
  DrawBox(screen);
  const Rect inner = inner_rect();
  const int rows = content_->row_count();
  const int columns = content_->column_count();
  // Stored before the empty-area return, so paging sees 0 rows and uses a page of one.
  visible_rows_ = inner.height;
  // This happens even with no rows, so an empty table selected at -1 reads 0 after a draw.
  if (selected_row_ < 0) selected_row_ = 0;
  if (selected_column_ < 0) selected_column_ = 0;
  if (inner.width <= 0 || inner.height <= 0) return;

  // Topmost offset that still fills the area. For example, 200 rows in 30 give 170; with fewer
  // rows than the height it is 0.
  const int last_offset = std::max(0, rows - inner.height);
  if (track_end_) row_offset_ = last_offset;
  if (clamp_to_selection_ && rows_selectable_) {
    if (selected_row_ < row_offset_) row_offset_ = selected_row_;
    // Scrolls down just enough to show the selection on the bottom line. For example, row 35 in a
    // 30-row area from offset 0 gives offset 6.
    if (selected_row_ >= row_offset_ + inner.height) row_offset_ = selected_row_ - inner.height + 1;
    clamp_to_selection_ = false;
  }
  row_offset_ = std::clamp(row_offset_, 0, last_offset);
  column_offset_ = std::clamp(column_offset_, 0, std::max(0, columns - 1));

  // Ask only for the cells on screen; widths come from them.
  const int shown_rows = std::min(inner.height, rows - row_offset_);
  const int shown_columns = std::max(0, columns - column_offset_);
  // Cells are stored row by row: cell (r, c) on screen is at index r * shown_columns + c.
  const size_t cell_count = static_cast<size_t>(std::max(0, shown_rows)) * shown_columns;
  std::vector<TableCell> cells(cell_count);
  std::vector<const terminal::MeasuredText*> texts(cell_count, nullptr);
  std::vector<int> widths(shown_columns, 0);
  // Texts measured for this frame. Each distinct text is measured once, even when many cells
  // repeat it.
  std::unordered_map<std::string, terminal::MeasuredText> measured;
  for (int r = 0; r < shown_rows; ++r) {
    for (int c = 0; c < shown_columns; ++c) {
      const size_t i = static_cast<size_t>(r) * shown_columns + c;
      TableCell& cell = cells[i];
      cell = this->cell(row_offset_ + r, column_offset_ + c);
      // A cell is one line.
      if (HasLineBreak(cell.text)) cell.text = ShowLineBreaks(cell.text);
      auto it = measured.find(cell.text);
      if (it == measured.end()) {
        // Moves the measurement from the previous frame's map without measuring again.
        if (auto kept = measured_.extract(cell.text)) {
          it = measured.insert(std::move(kept)).position;
        } else {
          it = measured.emplace(cell.text, terminal::MeasuredText(cell.text)).first;
        }
      }
      // Pointers into an unordered_map stay valid when later inserts rehash it, so texts[] can be
      // filled while measured still grows.
      texts[i] = &it->second;
      int w = texts[i]->width();
      // max_width limits only this cell's share of the column width; the text is still measured at
      // full width.
      if (cell.max_width > 0) w = std::min(w, cell.max_width);
      widths[c] = std::max(widths[c], w);
    }
  }

  const Style table_style = BackgroundStyle();
  for (int r = 0; r < shown_rows; ++r) {
    const int row = row_offset_ + r;
    const int y = inner.y + r;
    const bool row_selected = rows_selectable_ && row == selected_row_;
    int x = inner.x;
    const int right = inner.x + inner.width;
    for (int c = 0; c < shown_columns && x < right; ++c) {
      const size_t i = static_cast<size_t>(r) * shown_columns + c;
      const TableCell& cell = cells[i];
      const bool selected =
          row_selected && (!columns_selectable_ || column_offset_ + c == selected_column_);
      Style style = cell.style;
      if (cell.transparent) style.bg = table_style.bg;
      // Builds the style with the cell's colours in the opposite order, which inverts them. For
      // example, a violet transparent line on the table's black becomes black on violet.
      if (selected) style = Style{style.bg, style.fg, style.attrs};
      // The last column is cut at the area's right edge.
      const int width = std::min(widths[c], right - x);
      // Transparent cells that are not selected are not filled, so what is already at those
      // positions stays.
      if (!cell.transparent || selected) {
        for (int i = 0; i < width; ++i) screen.SetContent(x + i, y, ' ', {}, style);
      }
      const terminal::MeasuredText& text = *texts[i];
      if (width <= 0) {
        // Nothing of the cell shows.
      } else if (text.width() <= width) {
        int tx = x;
        // Centred text gets the extra space on its right when the space is odd. For example, text
        // 4 wide in 9 starts 2 columns in.
        if (cell.align == Align::kCenter) tx += (width - text.width()) / 2;
        if (cell.align == Align::kRight) tx += width - text.width();
        screen.Buffer().PrintText(tx, y, x + width - tx, text, style);
      } else if (cell.align == Align::kLeft) {
        // Cut as FitToWidth cuts, drawn without a copy of the text.
        const int used = screen.Buffer().PrintText(x, y, width - 1, text, style);
        terminal::PrintText(screen, x + used, y, 1, kCutMark, style);
      } else {
        // Centred and right-aligned text is cut as a copy; the cut may be narrower than the column
        // and is then placed by its own width.
        const std::string cut = FitToWidth(cell.text, width);
        const int cut_width = terminal::StringWidth(cut);
        int tx = x;
        if (cell.align == Align::kCenter) tx += (width - cut_width) / 2;
        if (cell.align == Align::kRight) tx += width - cut_width;
        terminal::PrintText(screen, tx, y, x + width - tx, cut, style);
      }
      x += width;
      // The gap between columns takes the row's selection colours.
      if (c + 1 < shown_columns && x < right) {
        if (selected) screen.SetContent(x, y, ' ', {}, style);
        ++x;
      }
    }
  }
  // Keeps only this frame's measurements; texts that scrolled out of view are dropped.
  measured_ = std::move(measured);
}

}  // namespace ruvo::widgets

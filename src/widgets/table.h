// A table whose cells come from a content provider.
//
// The table asks its TableContent for the row and column counts at every
// draw and for cells only as it draws them (the visible rows, plus the
// selected cell), so a provider may hold any number of rows. A place for
// which the provider gives no cell is drawn, and read by cell(), as an
// empty cell.
//
// Selection: with rows selectable, one row is selected and drawn with its
// cell colours inverted; keys Up/Down, Page Up/Down, Home/End move it and
// the view scrolls to keep it visible. A negative selected row becomes 0 at
// the next draw. ScrollToEnd() makes the table follow its end: the last
// rows stay in view as rows are added, until the user scrolls up.
//
// Not thread-safe (see widget.h); the provider is called on the event-loop
// task only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "terminal/cell.h"
#include "widgets/widget.h"

namespace ruvo::widgets {

struct TableCell {
  std::string text;
  Align align = Align::kLeft;
  // Text colour, background and attributes; the defaults are the theme's
  // normal text on its background.
  Style style = Style{}
                    .Foreground(DefaultTheme().primary_text)
                    .Background(DefaultTheme().primitive_background);
  // When true the cell's own background is not painted; the table's shows.
  bool transparent = false;
  // Widest this column may get because of this cell (0: no limit).
  int max_width = 0;

  TableCell() = default;
  explicit TableCell(std::string t) : text(std::move(t)) {}
  void SetTextColor(Color c) { style.fg = c; }
  void SetBackgroundColor(Color c) { style.bg = c; }
};

// Where a Table's cells come from. Methods are called on the event-loop
// task.
class TableContent {
 public:
  virtual ~TableContent() = default;
  virtual void Clear() = 0;
  // The cell at (row, column), or nullopt when there is none.
  virtual std::optional<TableCell> cell(int row, int column) const = 0;
  virtual int column_count() const = 0;
  virtual int row_count() const = 0;
  virtual void InsertColumn(int column) = 0;
  virtual void InsertRow(int row) = 0;
  virtual void RemoveColumn(int column) = 0;
  virtual void RemoveRow(int row) = 0;
  virtual void SetCell(int row, int column, const TableCell& cell) = 0;
};

// The table's own content: cells kept in memory, grown as cells are set.
class TableData : public TableContent {
 public:
  void Clear() override {
    rows_.clear();
    columns_ = 0;
  }
  std::optional<TableCell> cell(int row, int column) const override;
  int column_count() const override { return columns_; }
  int row_count() const override { return static_cast<int>(rows_.size()); }
  void InsertColumn(int column) override;
  void InsertRow(int row) override;
  void RemoveColumn(int column) override;
  void RemoveRow(int row) override;
  void SetCell(int row, int column, const TableCell& cell) override;

 private:
  std::vector<std::vector<std::optional<TableCell>>> rows_;
  int columns_ = 0;
};

class Table : public Widget {
 public:
  using SelectionFunc = std::function<void(int row, int column)>;

  Table();

  // Replaces the content; the table keeps its selection and offsets.
  void SetContent(std::shared_ptr<TableContent> content);
  const std::shared_ptr<TableContent>& content() const { return content_; }
  // The cell at (row, column), an empty cell when the content has none.
  TableCell cell(int row, int column) const;
  int row_count() const { return content_->row_count(); }
  int column_count() const { return content_->column_count(); }

  void SetSelectable(bool rows, bool columns);
  // Selects a cell and brings it into view at the next draw; runs the
  // selection-changed action.
  void Select(int row, int column);
  int selected_row() const { return selected_row_; }
  int selected_column() const { return selected_column_; }
  void SetSelectionChangedFunc(SelectionFunc f) { selection_changed_ = std::move(f); }
  // Runs on Enter with the selected cell.
  void SetSelectedFunc(SelectionFunc f) { selected_ = std::move(f); }

  // The first row and column shown (clamped at the next draw).
  void SetOffset(int row, int column);
  int row_offset() const { return row_offset_; }
  int column_offset() const { return column_offset_; }
  // Changes only the first column shown; following the end goes on.
  void SetColumnOffset(int column) { column_offset_ = column < 0 ? 0 : column; }
  void ScrollToBeginning();
  // Follows the end: shows the last rows, now and as rows are added.
  void ScrollToEnd();

  void Draw(Screen& screen) override;
  bool HandleKey(const KeyEvent& key) override;

 private:
  void MoveSelection(int row);

  std::shared_ptr<TableContent> content_;
  bool rows_selectable_ = false;
  bool columns_selectable_ = false;
  int selected_row_ = 0;
  int selected_column_ = 0;
  int row_offset_ = 0;
  int column_offset_ = 0;
  bool track_end_ = false;
  bool clamp_to_selection_ = false;
  int visible_rows_ = 0;  // rows shown at the last draw, for paging
  SelectionFunc selection_changed_;
  SelectionFunc selected_;
  // The texts shown by the last draw, measured: a frame measures only what
  // the one before did not show, so redrawing and scrolling by a row cost
  // little however rich the text.
  std::unordered_map<std::string, terminal::MeasuredText> measured_;
};

}  // namespace ruvo::widgets

// Speed of the toolkit's hot paths.
//
//   BM_TableFrame/N        one frame of a table whose provider has N rows
//   BM_TableFrameRatio     the same two frames timed in one loop; the counter
//                          "ratio" is (1,000,000-row frame) / (100-row frame)
//                          and must stay at or below 1.2: cells are asked
//                          for only for the visible rows
//   BM_FullRedraw          bytes a full redraw of a 200x60 screen writes
//   BM_OneCellChange       bytes one changed cell writes (the diff)
//   BM_EmojiTableFrame     a frame (draw and full render) of a 1,000-row
//                          table whose rows are full of joined emoji, flags
//                          and skin tones, against the same of ASCII rows,
//                          alternately in one loop; "ratio" must stay at or
//                          below 1.3
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "terminal/memory_screen.h"
#include "terminal/render.h"
#include "widgets/table.h"

namespace ruvo::widgets {
namespace {

using terminal::MemoryScreen;

class Rows : public TableContent {
 public:
  explicit Rows(int n) : n_(n) {}
  void Clear() override {}
  std::optional<TableCell> cell(int row, int column) const override {
    if (row < 0 || row >= n_) return std::nullopt;
    TableCell c(column == 0 ? "5/9 02:07: " : "message number " + std::to_string(row));
    c.transparent = true;
    if (row % 2 == 0) c.SetTextColor(terminal::Color::Hex(0xEE82EE));
    return c;
  }
  int column_count() const override { return 2; }
  int row_count() const override { return n_; }
  void InsertColumn(int) override {}
  void InsertRow(int) override {}
  void RemoveColumn(int) override {}
  void RemoveRow(int) override {}
  void SetCell(int, int, const TableCell&) override {}

 private:
  int n_;
};

struct TableFrame {
  explicit TableFrame(int rows) : screen(terminal::Size{200, 60}) {
    table.SetBorder(true);
    table.SetSelectable(true, false);
    table.SetContent(std::make_shared<Rows>(rows));
    table.ScrollToEnd();
    table.Select(rows - 1, 0);
    table.SetRect(Rect{0, 0, 200, 60});
  }
  void Draw() {
    table.Draw(screen);
    screen.Show();
  }
  MemoryScreen screen;
  Table table;
};

void BM_TableFrame(benchmark::State& state) {
  TableFrame f(static_cast<int>(state.range(0)));
  for (auto _ : state) f.Draw();
}
BENCHMARK(BM_TableFrame)->Arg(100)->Arg(1000000);

void BM_TableFrameRatio(benchmark::State& state) {
  TableFrame small(100);
  TableFrame large(1000000);
  using Clock = std::chrono::steady_clock;
  Clock::duration small_time{}, large_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    small.Draw();
    auto t1 = Clock::now();
    large.Draw();
    auto t2 = Clock::now();
    small_time += t1 - t0;
    large_time += t2 - t1;
  }
  state.counters["ratio"] =
      static_cast<double>(large_time.count()) / static_cast<double>(small_time.count());
}
BENCHMARK(BM_TableFrameRatio);

terminal::CellBuffer FilledScreen() {
  terminal::CellBuffer b(terminal::Size{200, 60});
  const std::string text = "The quick brown fox jumps over the lazy dog 0123456789 ";
  for (int y = 0; y < 60; ++y) {
    const terminal::Style style{
        y % 3 == 0 ? terminal::Color::Hex(0xEE82EE) : terminal::colors::kWhite,
        terminal::colors::kBlack, 0};
    for (int x = 0; x < 200; ++x) {
      b.Set(x, y, static_cast<unsigned char>(text[(x + y) % text.size()]), {}, style);
    }
  }
  return b;
}

void BM_FullRedraw(benchmark::State& state) {
  const terminal::CellBuffer b = FilledScreen();
  std::string out;
  for (auto _ : state) {
    terminal::Renderer r(terminal::ColorMode::kTrueColor);
    out.clear();
    r.Render(b, -1, -1, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullRedraw);

void BM_OneCellChange(benchmark::State& state) {
  terminal::CellBuffer b = FilledScreen();
  terminal::Renderer r(terminal::ColorMode::kTrueColor);
  std::string out;
  r.Render(b, -1, -1, out);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    b.Set(100, 30, flip ? 'X' : 'Y', {}, b.At(100, 30).style);
    out.clear();
    r.Render(b, -1, -1, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OneCellChange);

// Rows of one repeated text, as wide on screen as the table.
class TextRows : public TableContent {
 public:
  TextRows(int n, std::string text) : n_(n), text_(std::move(text)) {}
  void Clear() override {}
  std::optional<TableCell> cell(int row, int column) const override {
    if (row < 0 || row >= n_) return std::nullopt;
    TableCell c(column == 0 ? "5/9 02:07: " : text_);
    c.transparent = true;
    return c;
  }
  int column_count() const override { return 2; }
  int row_count() const override { return n_; }
  void InsertColumn(int) override {}
  void InsertRow(int) override {}
  void RemoveColumn(int) override {}
  void RemoveRow(int) override {}
  void SetCell(int, int, const TableCell&) override {}

 private:
  int n_;
  std::string text_;
};

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct TextTableFrame {
  explicit TextTableFrame(const std::string& text) : screen(terminal::Size{200, 60}) {
    table.SetBorder(true);
    table.SetSelectable(true, false);
    table.SetContent(std::make_shared<TextRows>(1000, text));
    table.ScrollToEnd();
    table.Select(999, 0);
    table.SetRect(Rect{0, 0, 200, 60});
  }
  void Draw() {
    table.Draw(screen);
    renderer.Invalidate();
    out.clear();
    renderer.Render(screen.Buffer(), -1, -1, out);
    benchmark::DoNotOptimize(out.data());
  }
  MemoryScreen screen;
  Table table;
  terminal::Renderer renderer{terminal::ColorMode::kTrueColor};
  std::string out;
};

void BM_EmojiTableFrame(benchmark::State& state) {
  // A family joined by ZWJ, a flag, a thumb with a skin tone and a space:
  // 7 columns a piece; the ASCII row has as many columns.
  const std::string emoji = Repeated(
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
      "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ",
      30);
  const std::string ascii = Repeated("abcdef ", 30);
  TextTableFrame plain(ascii);
  TextTableFrame rich(emoji);
  using Clock = std::chrono::steady_clock;
  Clock::duration plain_time{}, rich_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    plain.Draw();
    auto t1 = Clock::now();
    rich.Draw();
    auto t2 = Clock::now();
    plain_time += t1 - t0;
    rich_time += t2 - t1;
  }
  state.counters["ascii_us"] =
      std::chrono::duration<double, std::micro>(plain_time).count() / state.iterations();
  state.counters["emoji_us"] =
      std::chrono::duration<double, std::micro>(rich_time).count() / state.iterations();
  state.counters["ratio"] =
      static_cast<double>(rich_time.count()) / static_cast<double>(plain_time.count());
}
BENCHMARK(BM_EmojiTableFrame);

}  // namespace
}  // namespace ruvo::widgets

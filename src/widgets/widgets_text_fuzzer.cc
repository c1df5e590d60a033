// Fuzzes what network text goes through before it reaches the screen: the
// style-tag parser, line wrapping and drawing in a text view and a table.
//
// Properties: nothing crashes; the runs of ParseStyleTags never hold more
// text than the input; wrapped rows are in order, inside the line and no
// wider than the view (unless one character is wider); and the screen holds
// only printable cells afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "terminal/cell.h"
#include "terminal/memory_screen.h"
#include "widgets/table.h"
#include "widgets/text_view.h"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int width = 1 + data[0] % 40;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t total = 0;
  for (const auto& run : widgets::ParseStyleTags(text, terminal::Style{})) total += run.text.size();
  if (total > text.size()) std::abort();

  const std::string_view first_line = text.substr(0, text.find('\n'));
  size_t last_end = 0;
  for (const auto& [b, e] : widgets::WrapLine(first_line, width, (data[0] & 0x80) != 0)) {
    if (b > e || e > first_line.size() || b < last_end) std::abort();
    const int w = terminal::StringWidth(first_line.substr(b, e - b));
    if (w > width && terminal::SplitGraphemes(first_line.substr(b, e - b)).size() > 1) std::abort();
    last_end = e;
  }

  terminal::MemoryScreen screen(terminal::Size{width + 2, 8});
  widgets::TextView view;
  view.SetDynamicColors(true);
  view.SetWordWrap(true);
  view.SetBorder(true);
  view.SetTitle(std::string(text.substr(0, 30)));
  view.SetText(std::string(text));
  view.SetRect(widgets::Rect{0, 0, width + 2, 5});
  view.Draw(screen);
  auto content = std::make_shared<widgets::TableData>();
  content->SetCell(0, 0, widgets::TableCell(std::string(text)));
  widgets::Table table;
  table.SetContent(content);
  table.SetSelectable(true, false);
  table.SetRect(widgets::Rect{0, 5, width + 2, 3});
  table.Draw(screen);

  const terminal::CellBuffer& cells = screen.Buffer();
  for (int y = 0; y < cells.size().height; ++y) {
    for (int x = 0; x < cells.size().width; ++x) {
      const std::string& t = cells.At(x, y).text;
      for (size_t i = 0; i < t.size();) {
        size_t len = 0;
        const char32_t c = DecodeUtf8(std::string_view(t).substr(i), len);
        if (terminal::IsUnsafeChar(c) || (c == 0xFFFD && len == 1)) std::abort();
        i += len;
      }
    }
  }
  return 0;
}

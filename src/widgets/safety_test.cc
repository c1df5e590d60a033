// Network text reaches every widget; whatever it holds, the screen keeps
// only printable cells.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "terminal/cell.h"
#include "terminal/memory_screen.h"
#include "widgets/input_field.h"
#include "widgets/list.h"
#include "widgets/table.h"
#include "widgets/text_view.h"

namespace ruvo::widgets {
namespace {

using terminal::MemoryScreen;

std::vector<std::string> Payloads() {
  std::string combining = "x";
  for (int i = 0; i < 5000; ++i) combining += "\xcc\x88";
  return {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): split so that each escape ends where meant
      "\x1b]0;title\x07"
      "x",
      "\x1b]52;c;Y2xpcA==\x07",
      "[red]\x1b[2J[-]",
      "[#ff0000:\x1b]:b]",
      "\xc2\x9b"
      "31m\x9b"
      "2J",
      "a\xe2\x80\xae"
      "b\xe2\x81\xa6"
      "c",
      "\xff\xfe\xed\xa0\x80",
      combining,
      std::string(20000, 'w') + " " + std::string(20000, '\x1b'),
      std::string("line\r\nnext\0\x7f", 12),
  };
}

void ExpectPrintable(const MemoryScreen& s, const std::string& payload) {
  const terminal::CellBuffer& b = s.Buffer();
  for (int y = 0; y < b.size().height; ++y) {
    for (int x = 0; x < b.size().width; ++x) {
      const std::string& t = b.At(x, y).text;
      for (size_t i = 0; i < t.size();) {
        size_t len = 0;
        const char32_t c = DecodeUtf8(std::string_view(t).substr(i), len);
        ASSERT_FALSE(terminal::IsUnsafeChar(c) || (c == 0xFFFD && len == 1))
            << "cell " << x << "," << y << " of payload " << payload.substr(0, 20);
        i += len;
      }
    }
  }
}

TEST(WidgetSafetyTest, HostileTextInEveryWidgetLeavesOnlyPrintableCells) {
  for (const std::string& p : Payloads()) {
    MemoryScreen s(terminal::Size{50, 12});
    TextView view;
    view.SetDynamicColors(true);
    view.SetWordWrap(true);
    view.SetBorder(true);
    view.SetTitle(p);
    view.SetText(p + "\n" + p);
    view.SetRect(Rect{0, 0, 50, 4});
    view.Draw(s);

    auto data = std::make_shared<TableData>();
    data->SetCell(0, 0, TableCell(p));
    data->SetCell(0, 1, TableCell(p));
    Table table;
    table.SetContent(data);
    table.SetSelectable(true, false);
    table.SetRect(Rect{0, 4, 50, 3});
    table.Draw(s);

    List list;
    list.AddItem(p, p, nullptr);
    list.SetRect(Rect{0, 7, 50, 3});
    list.Draw(s);

    InputField field;
    field.SetLabel(p.substr(0, 10));
    field.SetText(p);
    field.SetRect(Rect{0, 10, 50, 1});
    field.Draw(s);
    ExpectPrintable(s, p);
  }
}

}  // namespace
}  // namespace ruvo::widgets

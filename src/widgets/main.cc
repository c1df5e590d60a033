// toolkit-demo: a small interactive program to try the widgets on a real
// terminal. Touches nothing but the terminal.
//
//   Tab / Backtab  move between the list, the table and the field
//   Enter          in the table: open the selected line in a popup
//   Escape         close the popup
//   Ctrl-C         quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/format.h"
#include "widgets/application.h"
#include "widgets/flex.h"
#include "widgets/grid.h"
#include "widgets/input_field.h"
#include "widgets/list.h"
#include "widgets/pages.h"
#include "widgets/table.h"
#include "widgets/text_view.h"

using namespace ruvo::widgets;

// Builds a contacts list beside a table over a text field plus a popup page, wires Tab to cycle
// the focus from list to table to field, and runs the event loop while a second thread updates the
// status line once a second.
int main() {
  Application app;
  auto status = std::make_shared<TextView>();
  auto list = std::make_shared<List>();
  auto table = std::make_shared<Table>();
  auto field = std::make_shared<InputField>();
  auto view = std::make_shared<TextView>();
  auto frame = std::make_shared<Flex>(Flex::Direction::kColumn);
  auto grid = std::make_shared<Grid>();
  auto column = std::make_shared<Flex>(Flex::Direction::kColumn);
  auto main_flex = std::make_shared<Flex>(Flex::Direction::kRow);
  auto root = std::make_shared<Flex>(Flex::Direction::kColumn);
  auto pages = std::make_shared<Pages>();

  list->SetBorder(true);
  list->SetTitle(" Contacts ");
  list->ShowSecondaryText(false);
  list->SetSelectedFocusOnly(true);
  table->SetBorder(true);
  table->SetTitle(" Messages ");
  table->SetSelectable(true, false);
  // The table shows this shared data; add_line writes its rows here.
  auto data = std::make_shared<TableData>();
  table->SetContent(data);
  field->SetLabel("Text: ");
  field->SetFieldTextColor(ruvo::terminal::colors::kBlack);
  view->SetDynamicColors(true);
  view->SetWordWrap(true);
  view->SetBorderPadding(1, 1, 1, 1);
  frame->SetBorder(true);
  frame->SetTitle(" Message ");
  frame->AddItem(view, 0, 1, true);
  // A 60 by 12 box in the middle cell; the grid does not clear, so the main page stays visible
  // around it.
  grid->SetColumns({0, 60, 0});
  grid->SetRows({0, 12, 0});
  grid->SetClearBackground(false);
  grid->AddItem(frame, 1, 1, 1, 1, 0, 0, true);
  column->AddItem(table, 0, 1, false);
  // The field takes one row and the table the rest; the list gets a quarter of the width.
  column->AddItem(field, 1, 0, true);
  main_flex->AddItem(list, 0, 1, false);
  main_flex->AddItem(column, 0, 3, true);
  root->AddItem(status, 1, 0, false);
  root->AddItem(pages, 0, 1, true);
  pages->AddPage("main", main_flex, true, true);
  // Added hidden; the table's Enter handler shows it.
  pages->AddPage("popup", grid, true, false);

  auto add_line = [&](const std::string& who, const std::string& text) {
    // Appends at the next free row, then scrolls the table to the end and selects the new row's
    // first cell.
    const int row = data->row_count();
    TableCell a(who);
    a.transparent = true;
    TableCell b(text);
    b.transparent = true;
    if (who == "me") {
      a.SetTextColor(ruvo::terminal::Color::Hex(0xEE82EE));
      b.SetTextColor(ruvo::terminal::Color::Hex(0xEE82EE));
    }
    data->SetCell(row, 0, a);
    data->SetCell(row, 1, b);
    table->ScrollToEnd();
    table->Select(row, 0);
  };
  // Set before the contacts are added, so the first-entry rule puts the first number in the status
  // line at once.
  list->SetChangedFunc([&](int, const std::string& number, const std::string&) {
    status->SetText("showing " + number);
  });
  for (const char* n : {"5551234", "5559876", "+15550001"}) list->AddItem(n, "", nullptr);
  for (int i = 1; i <= 40; ++i)
    add_line("them", ruvo::Sprintf("line %d: [yellow]tagged[-] text", i));

  field->SetDoneFunc([&](Key key) {
    // Enter on an empty field adds nothing; Tab passes the focus on to the list.
    if (key == Key::kEnter && !field->text().empty()) {
      add_line("me", field->text());
      field->SetText("");
    } else if (key == Key::kTab) {
      app.SetFocus(list.get());
    }
  });
  list->SetInputCapture([&](const KeyEvent& k) -> std::optional<KeyEvent> {
    if (k.key == Key::kTab) {
      app.SetFocus(table.get());
      // Returning no event swallows Tab so the list does not also handle it; every other key goes
      // on.
      return std::nullopt;
    }
    return k;
  });
  table->SetInputCapture([&](const KeyEvent& k) -> std::optional<KeyEvent> {
    if (k.key == Key::kTab) {
      app.SetFocus(field.get());
      return std::nullopt;
    }
    if (k.key == Key::kEnter) {
      const int row = table->selected_row();
      // Fills the popup from the selected row's two cells, raises it and focuses the grid; the
      // Enter itself is still passed on.
      frame->SetTitle(" Message from " + table->cell(row, 0).text + " ");
      view->SetText(table->cell(row, 1).text);
      pages->ShowPage("popup");
      pages->SendToFront("popup");
      app.SetFocus(grid.get());
    }
    return k;
  });
  frame->SetInputCapture([&](const KeyEvent& k) -> std::optional<KeyEvent> {
    if (k.key == Key::kEscape) {
      // Leaves only the main page visible, which hides the popup.
      pages->SwitchToPage("main");
      app.SetFocus(table.get());
    }
    return k;
  });

  app.SetRoot(root, true);
  app.SetFocus(list.get());

  // Another task feeding the status line through the update queue.
  std::atomic<bool> quit{false};
  std::thread ticker([&] {
    for (int i = 1; !quit; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // i is copied into each update so each one shows its own tick; once QueueUpdateDraw refuses
      // an update, the thread stops.
      if (!app.QueueUpdateDraw([&, i] { status->SetText(ruvo::Sprintf("tick %d", i)); })) break;
    }
  });
  const ruvo::Status s = app.Run();
  // Run has returned: the flag ends the ticker's loop, and join waits out its current sleep of up
  // to a second.
  quit = true;
  ticker.join();
  if (!s.ok()) {
    // An error from Run is printed, and the program exits with 2.
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 2;
  }
  return 0;
}

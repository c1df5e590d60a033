/*
 * Supplies the default Screen::RunChild, which calls RunAndWait with -1, and PrintText, which
 * forwards to the back buffer's PrintText.
 */
#include "terminal/screen.h"

#include "terminal/child_process.h"

namespace ruvo::terminal {

Result<int> Screen::RunChild(const std::vector<std::string>& argv) { return RunAndWait(argv, -1); }

int PrintText(Screen& screen, int x, int y, int max_width, std::string_view utf8, Style style) {
  return screen.Buffer().PrintText(x, y, max_width, utf8, style);
}

}  // namespace ruvo::terminal

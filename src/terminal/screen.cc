#include "terminal/screen.h"

#include "terminal/child_process.h"

namespace ruvo::terminal {

Result<int> Screen::RunChild(const std::vector<std::string>& argv) { return RunAndWait(argv, -1); }

int PrintText(Screen& screen, int x, int y, int max_width, std::string_view utf8, Style style) {
  int used = 0;
  for (const Grapheme& g : SplitGraphemes(utf8)) {
    if (used + g.width > max_width) break;
    screen.Buffer().SetGrapheme(x + used, y, utf8.substr(g.begin, g.end - g.begin), g.width, style);
    used += g.width;
  }
  return used;
}

}  // namespace ruvo::terminal

#include "terminal/screen.h"

#include "common/utf8.h"

namespace ruvo::terminal {

int PrintText(Screen& screen, int x, int y, int max_width, std::string_view utf8, Style style) {
  int used = 0;
  std::u32string marks;
  for (const Grapheme& g : SplitGraphemes(utf8)) {
    if (used + g.width > max_width) break;
    std::string_view bytes = utf8.substr(g.begin, g.end - g.begin);
    size_t len = 0;
    char32_t base = DecodeUtf8(bytes, len);
    bytes.remove_prefix(len);
    marks.clear();
    // Only a few marks survive per cell; the rest of a long run is skipped
    // without decoding it all into memory.
    while (!bytes.empty() && marks.size() < static_cast<size_t>(kMaxCombiningPerCell)) {
      marks.push_back(DecodeUtf8(bytes, len));
      bytes.remove_prefix(len);
    }
    screen.SetContent(x + used, y, base, marks, style);
    used += g.width;
  }
  return used;
}

}  // namespace ruvo::terminal

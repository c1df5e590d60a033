// Fuzzes the measure of text on screen: SplitGraphemes, StringWidth and
// drawing with PrintText.
//
// Properties: the graphemes cover the input in order without gaps, each is
// one or two columns wide, StringWidth is their sum, a grapheme measured alone
// is one grapheme of the same width (so cutting a text between graphemes
// never changes a width), drawing fills exactly the measured columns, and
// every cell holds only printable, valid UTF-8 of bounded size, the same as
// drawing the graphemes one by one or the text measured before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "terminal/cell.h"
#include "terminal/memory_screen.h"
#include "terminal/screen.h"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t end = 0;
  int total = 0;
  for (const terminal::Grapheme& g : terminal::SplitGraphemes(text)) {
    if (g.begin != end || g.end <= g.begin || g.end > text.size()) std::abort();
    if (g.width < 1 || g.width > 2) std::abort();
    const std::string_view piece = text.substr(g.begin, g.end - g.begin);
    const auto alone = terminal::SplitGraphemes(piece);
    if (alone.size() != 1 || alone[0].width != g.width) std::abort();
    end = g.end;
    total += g.width;
  }
  if (end != text.size() || terminal::StringWidth(text) != total) std::abort();

  const int columns = total < 200 ? total + 1 : 200;
  terminal::MemoryScreen screen(terminal::Size{columns, 1});
  const int used = terminal::PrintText(screen, 0, 0, columns, text, {});
  if (total < 200 && used != total) std::abort();
  const terminal::CellBuffer& cells = screen.Buffer();
  // PrintText writes what SetGrapheme writes for each grapheme (it skips
  // SetGrapheme's checks where the measure has made them already).
  terminal::CellBuffer one_by_one(terminal::Size{columns, 1});
  int x = 0;
  for (const terminal::Grapheme& g : terminal::SplitGraphemes(text)) {
    if (x + g.width > columns) break;
    x += one_by_one.SetGrapheme(x, 0, text.substr(g.begin, g.end - g.begin), g.width, {});
  }
  if (!(one_by_one == cells)) std::abort();
  // A text measured once draws the same cells.
  const terminal::MeasuredText measured{std::string(text)};
  terminal::CellBuffer from_measured(terminal::Size{columns, 1});
  if (measured.width() != total || from_measured.PrintText(0, 0, columns, measured, {}) != used ||
      !(from_measured == cells)) {
    std::abort();
  }
  for (int x = 0; x < columns; ++x) {
    const std::string_view t = cells.At(x, 0).text;
    if (t.size() > size_t{4} * (1 + terminal::kMaxCombiningPerCell)) std::abort();
    for (size_t i = 0; i < t.size();) {
      size_t len = 0;
      const char32_t c = DecodeUtf8(t.substr(i), len);
      if (terminal::IsUnsafeChar(c) || (c == terminal::kReplacementChar && len == 1)) std::abort();
      i += len;
    }
  }
  return 0;
}

// Text from the network is drawn by widgets; whatever it holds, the bytes
// that reach the terminal may carry only printable characters from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "terminal/cell.h"
#include "terminal/memory_screen.h"
#include "terminal/render.h"

namespace ruvo::terminal {
namespace {

// One hostile input; `name` labels every assertion message so a failure says which payload broke
// the rule.
struct Payload {
  const char* name;
  std::string text;
};

std::vector<Payload> HostilePayloads() {
  // A base letter followed by 10000 copies of one two-byte sequence (20001 bytes), far more than
  // one cell may hold, so the per-cell size bound is exercised.
  std::string combining = "x";
  for (int i = 0; i < 10000; ++i) combining += "\xcc\x88";
  return {
      {"osc title",
       "\x1b]0;pwned\x07"
       "after"},
      {"osc title st",
       "\x1b]2;pwned\x1b\\"
       "after"},
      {"osc clipboard", "\x1b]52;c;cm0gLXJmIH4=\x07"},
      {"csi 7-bit clear", "\x1b[2J\x1b[H\x1b[31mred"},
      {"csi 8-bit raw",
       "\x9b"
       "2J\x9b"
       "31m"},
      {"csi 8-bit utf8",
       "\xc2\x9b"
       "2J\xc2\x9d"
       "0;x\xc2\x9c"},
      {"dcs",
       "\x1bP+q544"
       "e\x1b\\"},
      {"bidi override",
       "abc\xe2\x80\xae"
       "fdp.exe"},
      {"bidi embeddings", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad"},
      {"bidi isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"},
      {"invalid utf8", "\xff\xfe\xc0\xaf\xed\xa0\x80\xf8\x88\x80\x80\x80"},
      {"truncated utf8", "ok\xe4\xb8"},
      {"c0 controls", std::string("\x00\x01\x07\x08\t\n\r\x0e\x0f\x7f", 10)},
      {"huge combining run", combining},
      {"very long line", std::string(100000, 'A') + "\x1b[2J"},
      {"nul in middle", std::string("a\0b", 3)},
  };
}

// Every ESC the renderer writes must start one of its own sequences:
// CSI with digits/semicolons ending in m, H or J, or the cursor switches.
// Returns the printable text with those sequences taken out.
std::string StripOwnSequences(const std::string& out, std::string& problem) {
  std::string text;
  for (size_t i = 0; i < out.size();) {
    if (out[i] == '\x1b') {
      // The six-byte cursor hide and show sequences are accepted whole; near the end of `out`
      // compare() sees a shorter tail and simply does not match.
      if (out.compare(i, 6, "\x1b[?25l") == 0 || out.compare(i, 6, "\x1b[?25h") == 0) {
        i += 6;
        continue;
      }
      // An ESC at the very end, or one not followed by '[', cannot be one of the renderer's CSI
      // sequences.
      if (i + 1 >= out.size() || out[i + 1] != '[') {
        problem = "bare ESC at " + std::to_string(i);
        return text;
      }
      size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      // A CSI that runs to the end of `out`, or ends in any byte but m, H or J, is reported as
      // foreign.
      if (j >= out.size() || (out[j] != 'm' && out[j] != 'H' && out[j] != 'J')) {
        problem = "foreign sequence at " + std::to_string(i);
        return text;
      }
      i = j + 1;
      continue;
    }
    // Everything outside the renderer's sequences, multi-byte UTF-8 included, is kept for the byte
    // check below.
    text.push_back(out[i++]);
  }
  return text;
}

TEST(SafetyTest, HostilePayloadsLeaveOnlyPrintableCellsAndBytes) {
  for (const Payload& p : HostilePayloads()) {
    MemoryScreen screen({60, 3});
    PrintText(screen, 0, 0, 60, p.text, {});
    // Halving by bytes can end inside a multi-byte sequence, so this row tests what a cut payload
    // leaves; the third row stays blank.
    PrintText(screen, 0, 1, 60, p.text.substr(0, p.text.size() / 2), {});
    const CellBuffer& cells = screen.Buffer();
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 60; ++x) {
        const std::string& t = cells.At(x, y).text;
        for (size_t i = 0; i < t.size();) {
          size_t len = 0;
          const char32_t c = DecodeUtf8(std::string_view(t).substr(i), len);
          ASSERT_FALSE(IsUnsafeChar(c)) << p.name << " cell " << x << "," << y;
          // A U+FFFD decoded from a single byte means the cell holds an invalid byte; a real
          // U+FFFD decodes from three bytes and passes.
          ASSERT_FALSE(c == 0xFFFD && len == 1) << p.name << ": invalid UTF-8 in a cell";
          i += len;
        }
        // At most four bytes for the base and for each of up to kMaxCombiningPerCell marks.
        ASSERT_LE(t.size(), 4u * (1 + kMaxCombiningPerCell)) << p.name;
      }
    }
    std::string out;
    // A fresh Renderer draws a full frame, and cursor -1,-1 writes no show sequence, so `out`
    // holds only the clear, cursor moves, SGR sequences and the cells.
    Renderer(ColorMode::kTrueColor).Render(cells, -1, -1, out);
    std::string problem;
    const std::string text = StripOwnSequences(out, problem);
    ASSERT_EQ(problem, "") << p.name;
    for (size_t i = 0; i < text.size();) {
      size_t len = 0;
      const char32_t c = DecodeUtf8(std::string_view(text).substr(i), len);
      ASSERT_FALSE(IsUnsafeChar(c)) << p.name << " byte " << i;
      i += len;
    }
  }
}

// The ESC and the three-byte sequence each become one U+FFFD cell, and the letters after them keep
// their own columns.
TEST(SafetyTest, UnsafeCharactersShowAsVisibleReplacement) {
  MemoryScreen screen({10, 1});
  PrintText(screen, 0, 0, 10,
            "a\x1b"
            "b\xe2\x80\xae"
            "c",
            {});
  EXPECT_EQ(screen.Buffer().At(0, 0).text, "a");
  EXPECT_EQ(screen.Buffer().At(1, 0).text, "\xef\xbf\xbd");
  EXPECT_EQ(screen.Buffer().At(2, 0).text, "b");
  EXPECT_EQ(screen.Buffer().At(3, 0).text, "\xef\xbf\xbd");
  EXPECT_EQ(screen.Buffer().At(4, 0).text, "c");
}

}  // namespace
}  // namespace ruvo::terminal

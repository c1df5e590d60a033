/*
 * Parses colour names and "#rrggbb" strings, and maps between the xterm 256-colour palette and
 * RGB. PaletteRgb gives each index its value from three ranges: 16 system colours, a 6×6×6 cube
 * and a 24-step grey ramp. NearestPaletteIndex builds one cube and one grey candidate and compares
 * their PaletteRgb values with the input by squared distance.
 */
#include "terminal/style.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace ruvo::terminal {
namespace {

struct NamedColor {
  const char* name;
  Color color;
};

// Searched in order, first match wins; "gray" and "grey" share an entry. The first seventeen names
// are palette colours, the rest RGB, which SgrSequence writes according to ColorMode.
constexpr NamedColor kNamedColors[] = {
    {"black", colors::kBlack},
    {"maroon", colors::kMaroon},
    {"green", colors::kGreen},
    {"olive", colors::kOlive},
    {"navy", colors::kNavy},
    {"purple", colors::kPurple},
    {"teal", colors::kTeal},
    {"silver", colors::kSilver},
    {"gray", colors::kGray},
    {"grey", colors::kGray},
    {"red", colors::kRed},
    {"lime", colors::kLime},
    {"yellow", colors::kYellow},
    {"blue", colors::kBlue},
    {"fuchsia", colors::kFuchsia},
    {"aqua", colors::kAqua},
    {"white", colors::kWhite},
    {"violet", Color::Hex(0xEE82EE)},
    {"orange", Color::Hex(0xFFA500)},
    {"pink", Color::Hex(0xFFC0CB)},
    {"brown", Color::Hex(0xA52A2A)},
    {"gold", Color::Hex(0xFFD700)},
    {"cyan", Color::Hex(0x00FFFF)},
    {"magenta", Color::Hex(0xFF00FF)},
    {"darkgray", Color::Hex(0xA9A9A9)},
    {"lightgray", Color::Hex(0xD3D3D3)},
    {"darkblue", Color::Hex(0x00008B)},
    {"darkgreen", Color::Hex(0x006400)},
    {"darkred", Color::Hex(0x8B0000)},
};

constexpr std::array<uint32_t, 16> kSystemColors = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

// -1 for any non-hex character, which makes ParseColor reject the whole string.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Squared distance is enough for comparing and needs no root; the largest value, 3 * 255 * 255 =
// 195075, fits an int.
int Distance(uint32_t a, uint32_t b) {
  const int dr = static_cast<int>((a >> 16) & 0xFF) - static_cast<int>((b >> 16) & 0xFF);
  const int dg = static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF);
  const int db = static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
  return dr * dr + dg * dg + db * db;
}

}  // namespace

std::optional<Color> ParseColor(std::string_view name) {
  // Only the seven-character form; "#fff" falls through to the name lookup and yields nullopt.
  // "#FF8000" becomes Hex(0xFF8000).
  if (name.size() == 7 && name[0] == '#') {
    uint32_t v = 0;
    for (size_t i = 1; i < 7; ++i) {
      const int d = HexDigit(name[i]);
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    return Color::Hex(v);
  }
  std::string lower;
  for (char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const auto& n : kNamedColors) {
    if (lower == n.name) return n.color;
  }
  return std::nullopt;
}

uint32_t PaletteRgb(uint8_t index) {
  if (index < 16) return kSystemColors[index];
  if (index >= 232) {
    // Index 232 gives 8 and 255 gives 238, in steps of 10.
    const uint32_t v = 8 + 10 * (index - 232u);
    return (v << 16) | (v << 8) | v;
  }
  // For 196: i = 180, red level 5 (255), green (30 % 6) level 0, blue level 0, so 0xFF0000.
  const int i = index - 16;
  const auto r = static_cast<uint32_t>(kCubeLevels[i / 36]);
  const auto g = static_cast<uint32_t>(kCubeLevels[(i / 6) % 6]);
  const auto b = static_cast<uint32_t>(kCubeLevels[i % 6]);
  return (r << 16) | (g << 8) | b;
}

uint8_t NearestPaletteIndex(uint32_t rgb) {
  // Nearest cube level per channel, then the nearest grey; keep the closer.
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      // The strict comparison keeps the lower level on ties: 115 is 20 from both 95 and 135 and
      // picks 95.
      if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
    }
    return best;
  };
  const int r = static_cast<int>((rgb >> 16) & 0xFF);
  const int g = static_cast<int>((rgb >> 8) & 0xFF);
  const int b = static_cast<int>(rgb & 0xFF);
  const auto cube = static_cast<uint8_t>(16 + 36 * level(r) + 6 * level(g) + level(b));
  const int avg = (r + g + b) / 3;
  // Rounds (avg - 8) / 10 to the nearest step: avg 128 gives 125 / 10 = 12, index 244, value 128.
  const int grey_step = std::clamp((avg - 8 + 5) / 10, 0, 23);
  const auto grey = static_cast<uint8_t>(232 + grey_step);
  // Ties go to the cube, and the result is never below 16, so the system colours are never chosen.
  return Distance(PaletteRgb(grey), rgb) < Distance(PaletteRgb(cube), rgb) ? grey : cube;
}

}  // namespace ruvo::terminal

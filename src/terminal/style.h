// Colours, attributes and styles of terminal cells.
//
// A Color is the terminal's default colour, an entry of the 256-colour
// palette, or a 24-bit RGB value. How a colour is written to a terminal
// depends on what the terminal supports (ColorMode); the value itself never
// changes. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ruvo::terminal {

class Color {
 public:
  enum class Kind : uint8_t { kDefault, kPalette, kRgb };

  constexpr Color() = default;
  static constexpr Color Default() { return Color(); }
  static constexpr Color Palette(uint8_t index) { return Color(Kind::kPalette, index); }
  static constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) {
    return Color(Kind::kRgb, (uint32_t{r} << 16) | (uint32_t{g} << 8) | b);
  }
  // 0xRRGGBB.
  static constexpr Color Hex(uint32_t rgb) { return Color(Kind::kRgb, rgb & 0xffffff); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_default() const { return kind_ == Kind::kDefault; }
  // REQUIRES: kind() == kPalette
  constexpr uint8_t index() const { return static_cast<uint8_t>(value_); }
  // REQUIRES: kind() == kRgb
  constexpr uint8_t r() const { return static_cast<uint8_t>(value_ >> 16); }
  constexpr uint8_t g() const { return static_cast<uint8_t>(value_ >> 8); }
  constexpr uint8_t b() const { return static_cast<uint8_t>(value_); }
  constexpr uint32_t rgb() const { return value_; }

  constexpr bool operator==(const Color&) const = default;

 private:
  constexpr Color(Kind kind, uint32_t value) : kind_(kind), value_(value) {}
  Kind kind_ = Kind::kDefault;
  uint32_t value_ = 0;
};

// The first 16 palette entries by their usual names.
namespace colors {
inline constexpr Color kBlack = Color::Palette(0);
inline constexpr Color kMaroon = Color::Palette(1);
inline constexpr Color kGreen = Color::Palette(2);
inline constexpr Color kOlive = Color::Palette(3);
inline constexpr Color kNavy = Color::Palette(4);
inline constexpr Color kPurple = Color::Palette(5);
inline constexpr Color kTeal = Color::Palette(6);
inline constexpr Color kSilver = Color::Palette(7);
inline constexpr Color kGray = Color::Palette(8);
inline constexpr Color kRed = Color::Palette(9);
inline constexpr Color kLime = Color::Palette(10);
inline constexpr Color kYellow = Color::Palette(11);
inline constexpr Color kBlue = Color::Palette(12);
inline constexpr Color kFuchsia = Color::Palette(13);
inline constexpr Color kAqua = Color::Palette(14);
inline constexpr Color kWhite = Color::Palette(15);
}  // namespace colors

// A colour by name ("red", "white", "violet", ...) or as "#rrggbb";
// nullopt for anything else. Names are matched without regard to case.
std::optional<Color> ParseColor(std::string_view name);

// The RGB value of a palette entry (the xterm 256-colour table).
uint32_t PaletteRgb(uint8_t index);

// The palette entry among 16..255 closest to an RGB value.
uint8_t NearestPaletteIndex(uint32_t rgb);

// Cell attributes, combined as a bit set.
enum Attr : uint8_t {
  kAttrNone = 0,
  kAttrBold = 1 << 0,
  kAttrDim = 1 << 1,
  kAttrItalic = 1 << 2,
  kAttrUnderline = 1 << 3,
  kAttrBlink = 1 << 4,
  kAttrReverse = 1 << 5,
  kAttrStrikeThrough = 1 << 6,
};

struct Style {
  Color fg;
  Color bg;
  uint8_t attrs = kAttrNone;

  constexpr Style Foreground(Color c) const { return Style{c, bg, attrs}; }
  constexpr Style Background(Color c) const { return Style{fg, c, attrs}; }
  constexpr Style Attributes(uint8_t a) const { return Style{fg, bg, a}; }
  constexpr bool operator==(const Style&) const = default;
};

}  // namespace ruvo::terminal

// Key events and the decoder that turns terminal input bytes into them.
//
// A KeyEvent is a key code, the character for Key::kRune, and modifier flags.
// Control characters keep their byte value as key code (Tab is 9, Enter 13,
// Escape 27, Ctrl-C is 3 with the Ctrl modifier); named keys (arrows, Home,
// End, Page Up/Down, Backtab, ...) have codes of 256 and above.
//
// KeyDecoder is a pure state machine over bytes and time: no I/O, no clock
// of its own. The caller feeds the bytes it read with the time it read them
// and asks again at Deadline(), so that a lone Escape (or a partial sequence
// the terminal never finished) comes out after kEscapeTimeout.
// Bracketed paste: between ESC [ 200 ~ and ESC [ 201 ~ the bytes are not
// decoded as keys; they come out whole as one Key::kPaste event when the end
// marker arrives (at most kMaxPaste bytes are kept, the rest is dropped).
// A paste waits for its end marker however long it takes. Focus reports
// ESC [ I and ESC [ O become Key::kFocusIn and Key::kFocusOut.
// Not thread-safe; one reader owns a decoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/cell.h"

namespace ruvo::terminal {

enum class Key : uint16_t {
  // Control characters, by their byte value.
  kCtrlSpace = 0,
  kCtrlA = 1,
  kCtrlB,
  kCtrlC,
  kCtrlD,
  kCtrlE,
  kCtrlF,
  kCtrlG,
  kCtrlH,
  kCtrlI,
  kCtrlJ,
  kCtrlK,
  kCtrlL,
  kCtrlM,
  kCtrlN,
  kCtrlO,
  kCtrlP,
  kCtrlQ,
  kCtrlR,
  kCtrlS,
  kCtrlT,
  kCtrlU,
  kCtrlV,
  kCtrlW,
  kCtrlX,
  kCtrlY,
  kCtrlZ,
  kCtrlLeftSq = 27,
  kCtrlBackslash,
  kCtrlRightSq,
  kCtrlCarat,
  kCtrlUnderscore,
  kBackspace = 8,
  kTab = 9,
  kEnter = 13,
  kEscape = 27,
  kBackspace2 = 127,  // DEL, what most terminals send for the Backspace key
  // A printable character; KeyEvent::rune holds it.
  kRune = 256,
  kUp,
  kDown,
  kRight,
  kLeft,
  kUpLeft,
  kUpRight,
  kDownLeft,
  kDownRight,
  kCenter,
  kPgUp,
  kPgDn,
  kHome,
  kEnd,
  kInsert,
  kDelete,
  kHelp,
  kExit,
  kClear,
  kCancel,
  kPrint,
  kPause,
  kBacktab,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
  // A bracketed paste; KeyEvent::text holds what was pasted, raw.
  kPaste,
  // The terminal window gained or lost the focus (focus reporting).
  kFocusIn,
  kFocusOut,
};

enum Mod : uint8_t {
  kModNone = 0,
  kModShift = 1 << 0,
  kModCtrl = 1 << 1,
  kModAlt = 1 << 2,
  kModMeta = 1 << 3,
};

struct KeyEvent {
  Key key = Key::kRune;
  char32_t rune = 0;  // the character when key == kRune, else 0
  uint8_t mods = kModNone;
  std::string text;  // the pasted bytes when key == kPaste, else empty

  static KeyEvent Named(Key key, uint8_t mods = kModNone) { return KeyEvent{key, 0, mods, {}}; }
  static KeyEvent Char(char32_t rune, uint8_t mods = kModNone) {
    return KeyEvent{Key::kRune, rune, mods, {}};
  }
  static KeyEvent Paste(std::string text) {
    return KeyEvent{Key::kPaste, 0, kModNone, std::move(text)};
  }
  bool operator==(const KeyEvent&) const = default;
};

// A readable name such as "Ctrl+C", "Alt+Rune[x]", "Backtab"; for tests
// and logs.
std::string KeyName(const KeyEvent& key);

// What a screen delivers to the event loop.
struct Event {
  enum class Type : uint8_t {
    kKey,        // `key` holds the key
    kResize,     // the terminal's size changed
    kInterrupt,  // posted by the program to wake the loop
  };
  Type type = Type::kInterrupt;
  KeyEvent key;

  static Event OfKey(KeyEvent k) { return Event{Type::kKey, std::move(k)}; }
  static Event Resize() { return Event{Type::kResize, {}}; }
  static Event Interrupt() { return Event{Type::kInterrupt, {}}; }
};

class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an Escape byte waits for the rest of a sequence.
  static constexpr std::chrono::milliseconds kEscapeTimeout{50};
  // A sequence longer than this is not a key the terminal sends; dropped.
  static constexpr size_t kMaxSequence = 32;
  // The most bytes of one paste that are kept.
  static constexpr size_t kMaxPaste = 1 << 20;

  // Appends `bytes` read at `now` and returns the keys they complete.
  std::vector<KeyEvent> Feed(std::string_view bytes, Clock::time_point now);
  // Returns the keys that the passing of time completes (a lone Escape, an
  // unfinished sequence) once `now` has reached Deadline().
  std::vector<KeyEvent> Poll(Clock::time_point now);
  // When Poll must be called next; nullopt when nothing is pending.
  std::optional<Clock::time_point> Deadline() const;

 private:
  // Decodes from the front of pending_ and returns the bytes it used;
  // `final` treats what is there as all there is.
  size_t Decode(bool final, std::vector<KeyEvent>& out);

  // In a paste: moves what is known to be pasted from pending_ (from `pos`)
  // into paste_, and ends the paste at its end marker. Returns the new pos.
  size_t ConsumePaste(size_t pos, std::vector<KeyEvent>& out);

  std::string pending_;
  Clock::time_point pending_since_{};
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace ruvo::terminal

/*
 * Turns terminal input bytes into KeyEvents. Feed appends bytes to pending_ and decodes without
 * `final`. Poll decodes again with `final` once the escape time-out has passed since the remainder
 * began. Decode walks pending_. At the paste start marker it switches to ConsumePaste, which
 * gathers bytes into paste_ until the end marker. Otherwise DecodeOne dispatches on the first byte
 * to DecodeEscape and DecodeCsi; each returns a Decoded that says whether it found a key, needs
 * more bytes, or drops bytes. After each pass the consumed prefix of pending_ is erased. KeyName
 * renders events as text.
 */
#include "terminal/key.h"

#include "common/utf8.h"

namespace ruvo::terminal {
namespace {

enum class Outcome {
  kKey,       // a key, `used` bytes
  kNeedMore,  // an unfinished sequence; wait for more bytes
  kSkip,      // `used` bytes that are no key; drop them
};

// `key` is meaningful only for kKey. `used` is 0 for kNeedMore.
struct Decoded {
  Outcome outcome;
  KeyEvent key;
  size_t used = 0;
};

Decoded MakeKey(KeyEvent key, size_t used) { return Decoded{Outcome::kKey, std::move(key), used}; }
Decoded Skip(size_t used) { return Decoded{Outcome::kSkip, {}, used}; }
Decoded NeedMore() { return Decoded{Outcome::kNeedMore, {}, 0}; }

// Modifier flags from the xterm modifier parameter (1 + bit set).
uint8_t ModsFromParam(int p) {
  // 0 and 1 mean no modifiers. For example, p=5 gives bits 4, which is Ctrl, and p=6 gives bits 5,
  // which is Shift+Ctrl.
  if (p < 2) return kModNone;
  const int bits = p - 1;
  uint8_t m = kModNone;
  if (bits & 1) m |= kModShift;
  if (bits & 2) m |= kModAlt;
  if (bits & 4) m |= kModCtrl;
  if (bits & 8) m |= kModMeta;
  return m;
}

// The key of a CSI or SS3 sequence ending in `final` (letters), or kRune
// when there is none.
Key LetterKey(char final) {
  // Callers treat kRune as "no key" and drop the sequence.
  switch (final) {
    case 'A': return Key::kUp;
    case 'B': return Key::kDown;
    case 'C': return Key::kRight;
    case 'D': return Key::kLeft;
    case 'E': return Key::kCenter;
    case 'F': return Key::kEnd;
    case 'H': return Key::kHome;
    case 'P': return Key::kF1;
    case 'Q': return Key::kF2;
    case 'R': return Key::kF3;
    case 'S': return Key::kF4;
    case 'Z': return Key::kBacktab;
    default: return Key::kRune;
  }
}

// The key of "CSI n ~".
Key TildeKey(int n) {
  // Numbers not listed here, such as 16 or 22, give kRune, so the sequence is dropped.
  switch (n) {
    case 1:
    case 7: return Key::kHome;
    case 2: return Key::kInsert;
    case 3: return Key::kDelete;
    case 4:
    case 8: return Key::kEnd;
    case 5: return Key::kPgUp;
    case 6: return Key::kPgDn;
    case 11: return Key::kF1;
    case 12: return Key::kF2;
    case 13: return Key::kF3;
    case 14: return Key::kF4;
    case 15: return Key::kF5;
    case 17: return Key::kF6;
    case 18: return Key::kF7;
    case 19: return Key::kF8;
    case 20: return Key::kF9;
    case 21: return Key::kF10;
    case 23: return Key::kF11;
    case 24: return Key::kF12;
    default: return Key::kRune;
  }
}

// s begins with ESC '['.
Decoded DecodeCsi(std::string_view s, bool final) {
  // Scanning starts after ESC '['. Only the first two numeric parameters are kept. Each is capped:
  // digits stop accumulating once a value reaches 10000, so a value never exceeds 99999.
  size_t i = 2;
  int params[2] = {0, 0};
  int count = 0;
  bool private_marker = false;
  bool intermediate = false;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= '0' && b <= '9') {
      if (count < 2 && params[count] < 10000) params[count] = params[count] * 10 + (b - '0');
    } else if (b == ';') {
      // `count` may grow past 1. The digit branch then ignores further parameters.
      ++count;
    } else if ((b >= 0x3C && b <= 0x3F) || b == ':') {
      private_marker = true;  // '<' '=' '>' '?' ':': mouse reports, replies; never keys
    } else if (b >= 0x20 && b <= 0x2F) {
      intermediate = true;
    } else if (b >= 0x40 && b <= 0x7E) {
      break;
    } else {
      // Not part of a control sequence: drop what came before this byte.
      return Skip(i);
    }
    // Once 32 bytes have been scanned without a final byte (i=31), those 32 bytes are dropped.
    // Later bytes then decode as ordinary input, so a runaway sequence cannot hold up the keys
    // after it.
    if (i + 1 >= KeyDecoder::kMaxSequence) return Skip(i + 1);
  }
  if (i >= s.size()) {
    if (!final) return NeedMore();
    // The terminal never finished it: Alt+'[' and the rest as typed.
    return MakeKey(KeyEvent::Char('[', kModAlt), 2);
  }
  const char fin = s[i];
  const size_t used = i + 1;
  // A valid final byte does not save these. For example, the mouse report "ESC [<0;10;5M" is
  // dropped whole.
  if (private_marker || intermediate) return Skip(used);
  // i==2 means no parameter bytes, as in "ESC [ I".
  if ((fin == 'I' || fin == 'O') && i == 2) {
    return MakeKey(KeyEvent::Named(fin == 'I' ? Key::kFocusIn : Key::kFocusOut), used);
  }
  Key key = Key::kRune;
  if (fin == '~') {
    key = TildeKey(params[0]);
  } else {
    key = LetterKey(fin);
  }
  if (key == Key::kRune) return Skip(used);
  // The second parameter carries the modifiers. "ESC [1;5C" gives Right with Ctrl; a single
  // parameter means no modifiers.
  uint8_t mods = ModsFromParam(count >= 1 ? params[1] : 0);
  // "ESC [1;2Z" and "ESC [Z" thus yield the same Backtab event.
  if (key == Key::kBacktab) mods &= static_cast<uint8_t>(~kModShift);
  return MakeKey(KeyEvent::Named(key, mods), used);
}

// Declared ahead because DecodeEscape recurses into it for Alt-prefixed keys.
Decoded DecodeOne(std::string_view s, bool final);

// s begins with ESC.
Decoded DecodeEscape(std::string_view s, bool final) {
  if (s.size() == 1) {
    return final ? MakeKey(KeyEvent::Named(Key::kEscape), 1) : NeedMore();
  }
  if (s[1] == '[') return DecodeCsi(s, final);
  if (s[1] == 'O') {
    // If the input ends at "ESC O", the decoder waits for more bytes; at the time-out it yields
    // Alt+'O'.
    if (s.size() == 2) return final ? MakeKey(KeyEvent::Char('O', kModAlt), 2) : NeedMore();
    if (s[2] == 'M') return MakeKey(KeyEvent::Named(Key::kEnter), 3);
    const Key key = LetterKey(s[2]);
    // Letters with no SS3 meaning here yield Alt+'O' and consume only two bytes. For example, "ESC
    // O x" yields Alt+'O' and then 'x'.
    if (key != Key::kRune && key != Key::kBacktab && key != Key::kCenter) {
      return MakeKey(KeyEvent::Named(key), 3);
    }
    return MakeKey(KeyEvent::Char('O', kModAlt), 2);
  }
  // ESC before a key: that key with Alt.
  Decoded inner = DecodeOne(s.substr(1), final);
  if (inner.outcome == Outcome::kNeedMore) return inner;
  // Only the ESC is dropped here; the following bytes get their own pass, which drops them there.
  if (inner.outcome == Outcome::kSkip) return Skip(1);
  inner.key.mods |= kModAlt;
  inner.used += 1;
  return inner;
}

Decoded DecodeOne(std::string_view s, bool final) {
  if (s.empty()) return NeedMore();
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1b) return DecodeEscape(s, final);
  // Tab, Enter and Backspace are tested before the generic control rule so they carry no Ctrl
  // modifier. ESC (27) was handled above.
  if (b == 9) return MakeKey(KeyEvent::Named(Key::kTab), 1);
  if (b == 13) return MakeKey(KeyEvent::Named(Key::kEnter), 1);
  if (b == 8) return MakeKey(KeyEvent::Named(Key::kBackspace), 1);
  if (b == 0x7f) return MakeKey(KeyEvent::Named(Key::kBackspace2), 1);
  // For example, 0x03 becomes kCtrlC with Ctrl, and 0x00 becomes kCtrlSpace with Ctrl.
  if (b < 0x20) return MakeKey(KeyEvent::Named(static_cast<Key>(b), kModCtrl), 1);
  if (b < 0x80) return MakeKey(KeyEvent::Char(b), 1);
  if (IsUtf8Prefix(s)) {
    // On the final pass the whole remainder is dropped. For example, "\xe4\xb8" at the time-out
    // yields nothing.
    if (!final) return NeedMore();
    return Skip(s.size());
  }
  size_t len = 0;
  const char32_t c = DecodeUtf8(s, len);
  // Only the one bad byte is dropped, so in "a\xffb" both 'a' and 'b' still come out.
  if (c == 0xFFFD && len == 1) return Skip(1);   // invalid byte
  // For example, "\xc2\x9b" decodes to U+009B and both bytes are dropped.
  if (c >= 0x80 && c <= 0x9F) return Skip(len);  // C1 controls are never keys
  return MakeKey(KeyEvent::Char(c), len);
}

}  // namespace

namespace {
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
}  // namespace

size_t KeyDecoder::ConsumePaste(size_t pos, std::vector<KeyEvent>& out) {
  const std::string_view rest = std::string_view(pending_).substr(pos);
  const size_t end = rest.find(kPasteEnd);
  // Without the end marker, keep back a tail that may be its beginning.
  size_t take = end;
  if (end == std::string_view::npos) {
    take = rest.size();
    // Tries the longest tail first, up to 5 bytes. For rest "one\x1b", the tail "\x1b" could begin
    // the marker, so take=3 and the ESC stays in pending_ for the next Feed.
    for (size_t keep = std::min(rest.size(), kPasteEnd.size() - 1); keep > 0; --keep) {
      if (kPasteEnd.starts_with(rest.substr(rest.size() - keep))) {
        take = rest.size() - keep;
        break;
      }
    }
  }
  // Bytes beyond kMaxPaste are still consumed (pos advances by `take`) but not kept. The std::min
  // keeps the subtraction from wrapping.
  const size_t room = kMaxPaste - std::min(kMaxPaste, paste_.size());
  paste_.append(rest.substr(0, std::min(take, room)));
  if (end == std::string_view::npos) return pos + take;
  in_paste_ = false;
  // clear() after the move makes sure the next paste starts from an empty buffer.
  out.push_back(KeyEvent::Paste(std::move(paste_)));
  paste_.clear();
  return pos + end + kPasteEnd.size();
}

size_t KeyDecoder::Decode(bool final, std::vector<KeyEvent>& out) {
  size_t pos = 0;
  while (pos < pending_.size()) {
    if (in_paste_) {
      const size_t next = ConsumePaste(pos, out);
      // Nothing can be consumed yet, so the loop stops. The partial marker stays in pending_.
      if (next == pos) break;  // only a possible start of the end marker
      pos = next;
      continue;
    }
    // This check must come before DecodeOne. Otherwise "ESC [200~" would parse as CSI 200 '~', map
    // to kRune, and be dropped. A lone end marker outside a paste takes exactly that route.
    if (std::string_view(pending_).substr(pos).starts_with(kPasteStart)) {
      in_paste_ = true;
      pos += kPasteStart.size();
      continue;
    }
    const Decoded d = DecodeOne(std::string_view(pending_).substr(pos), final);
    if (d.outcome == Outcome::kNeedMore) break;
    if (d.outcome == Outcome::kKey) out.push_back(d.key);
    // The guard guarantees that pos always advances, so the loop cannot spin.
    pos += d.used == 0 ? 1 : d.used;
  }
  // The returned count lets Feed tell whether the remainder began in the new bytes.
  pending_.erase(0, pos);
  return pos;
}

std::vector<KeyEvent> KeyDecoder::Feed(std::string_view bytes, Clock::time_point now) {
  std::vector<KeyEvent> out;
  if (bytes.empty()) return out;
  if (pending_.empty()) pending_since_ = now;
  const size_t before = pending_.size();
  pending_.append(bytes);
  const size_t consumed = Decode(false, out);
  // A remainder that starts within the new bytes waits from now; one that
  // started earlier keeps waiting from when it started.
  if (!pending_.empty() && consumed >= before) pending_since_ = now;
  return out;
}

std::vector<KeyEvent> KeyDecoder::Poll(Clock::time_point now) {
  std::vector<KeyEvent> out;
  if (in_paste_) return out;  // a paste ends with its marker, not with time
  // The deadline is inclusive: polling exactly at pending_since_ + kEscapeTimeout decodes.
  if (pending_.empty() || now - pending_since_ < kEscapeTimeout) return out;
  Decode(true, out);
  return out;
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::Deadline() const {
  if (pending_.empty() || in_paste_) return std::nullopt;
  return pending_since_ + kEscapeTimeout;
}

// Modifier prefixes always come in the order Ctrl, Alt, Meta, Shift.
std::string KeyName(const KeyEvent& key) {
  std::string name;
  if (key.mods & kModCtrl) name += "Ctrl+";
  if (key.mods & kModAlt) name += "Alt+";
  if (key.mods & kModMeta) name += "Meta+";
  if (key.mods & kModShift) name += "Shift+";
  const auto code = static_cast<uint16_t>(key.key);
  switch (key.key) {
    case Key::kRune:
      name += "Rune[";
      AppendUtf8(key.rune, name);
      name += "]";
      return name;
    case Key::kTab: return name + "Tab";
    case Key::kEnter: return name + "Enter";
    case Key::kEscape: return name + "Esc";
    case Key::kBackspace: return name + "Backspace";
    case Key::kBackspace2: return name + "Backspace2";
    case Key::kUp: return name + "Up";
    case Key::kDown: return name + "Down";
    case Key::kRight: return name + "Right";
    case Key::kLeft: return name + "Left";
    case Key::kPgUp: return name + "PgUp";
    case Key::kPgDn: return name + "PgDn";
    case Key::kHome: return name + "Home";
    case Key::kEnd: return name + "End";
    case Key::kInsert: return name + "Insert";
    case Key::kDelete: return name + "Delete";
    case Key::kBacktab: return name + "Backtab";
    case Key::kCenter: return name + "Center";
    case Key::kPaste: return name + "Paste[" + std::to_string(key.text.size()) + "]";
    case Key::kFocusIn: return name + "FocusIn";
    case Key::kFocusOut: return name + "FocusOut";
    default: break;
  }
  // Ctrl+ is added only once. Code 3 gives "Ctrl+C" and 0 gives "Ctrl+Space"; codes 28 to 31 give
  // '\\', ']', '^', '_'.
  if (code < 32) {
    if (name.find("Ctrl+") == std::string::npos) name = "Ctrl+" + name;
    if (code == 0) return name + "Space";
    return name + static_cast<char>('A' + code - 1);
  }
  if (code >= static_cast<uint16_t>(Key::kF1) && code <= static_cast<uint16_t>(Key::kF12)) {
    // Relies on kF1..kF12 being contiguous; kF5 gives "F5".
    return name + "F" + std::to_string(code - static_cast<uint16_t>(Key::kF1) + 1);
  }
  // Named keys without a case, such as kHelp, show their numeric code.
  return name + "Key[" + std::to_string(code) + "]";
}

}  // namespace ruvo::terminal

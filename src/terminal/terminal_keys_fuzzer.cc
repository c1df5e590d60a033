// Fuzzes the key decoder with arbitrary terminal input.
//
// Properties: decoding never crashes; every key is well formed (a rune key
// carries a printable character, a named key none, only a paste carries
// text); after the Escape time-out nothing stays pending but an unfinished
// paste, which waits for its end marker; and feeding the bytes one at a time gives
// the same keys as feeding them at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "terminal/cell.h"
#include "terminal/key.h"

using ruvo::terminal::IsUnsafeChar;
using ruvo::terminal::Key;
using ruvo::terminal::KeyDecoder;
using ruvo::terminal::KeyEvent;

namespace {

std::vector<KeyEvent> Decode(std::string_view bytes, bool one_at_a_time) {
  KeyDecoder d;
  const KeyDecoder::Clock::time_point t0{};
  std::vector<KeyEvent> keys;
  auto add = [&keys](const std::vector<KeyEvent>& more) {
    keys.insert(keys.end(), more.begin(), more.end());
  };
  if (one_at_a_time) {
    for (size_t i = 0; i < bytes.size(); ++i) add(d.Feed(bytes.substr(i, 1), t0));
  } else {
    add(d.Feed(bytes, t0));
  }
  add(d.Poll(t0 + KeyDecoder::kEscapeTimeout));
  if (d.Deadline().has_value()) std::abort();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<KeyEvent> whole = Decode(bytes, false);
  for (const KeyEvent& k : whole) {
    if (k.key == Key::kRune) {
      if (k.rune < 0x20 || (k.rune >= 0x7f && k.rune <= 0x9f) || k.rune > 0x10FFFF) std::abort();
    } else if (k.rune != 0) {
      std::abort();
    }
    if (k.key != Key::kPaste && !k.text.empty()) std::abort();
  }
  if (Decode(bytes, true) != whole) std::abort();
  (void)IsUnsafeChar;
  return 0;
}

// Reading the cards of a vCard file: what a phone's "export contacts" writes.
//
// VCardReader reads vCard 2.1, 3.0 and 4.0 text (folded lines, quoted-
// printable and CHARSET values, backslash escapes, grouped properties such
// as "item1.TEL", "tel:" URIs) and keeps of each card the display name and
// the telephone numbers as written. Other properties (photos, addresses,
// ...) are skipped without being kept in memory.
//
// The text is fed in pieces of any size, so a file is read in fixed chunks:
// memory holds the cards read so far and one logical line of at most
// kMaxVCardLineBytes, whatever the size of the file. The reader does no I/O
// and has no clock; it is fuzzed on its own.
//
// Thread safety: a VCardReader belongs to one thread; separate readers (and
// ParseVCards) may run on several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruvo::contacts {

// One card of an address book.
struct Card {
  // The display name in UTF-8: FN, else the given and family names of N,
  // else ORG. Control characters and runs of white space become one space.
  std::string name;
  // Each TEL value as written, without a "tel:" prefix or parameters such as
  // ";ext=102" ("+49 170 5550101", "(555) 123-4567").
  std::vector<std::string> numbers;
  // The kind of each number as its TYPE says, in lower case ("cell",
  // "home", "work"; "pref" and "voice" passed over); "" when none is given.
  // As long as `numbers` when filled by the reader; may be shorter (no kinds).
  std::vector<std::string> number_types = {};
};

// A logical line (after unfolding) longer than this is skipped whole: no
// name or number is that long, and a photo needs no reading.
inline constexpr size_t kMaxVCardLineBytes = 64u << 10;

// Cards nested in a card (2.1's AGENT) deeper than this make the text
// damaged.
inline constexpr int kMaxVCardNesting = 8;

class VCardReader {
 public:
  VCardReader();
  ~VCardReader();
  VCardReader(const VCardReader&) = delete;
  VCardReader& operator=(const VCardReader&) = delete;

  // The next bytes of the text.
  void Feed(std::string_view bytes);

  // After the last bytes: the cards in file order, without cards that have
  // no name or no number. Errors: "not a vCard file" when the text holds no
  // card at all, "damaged vCard data" when an END line closes no card (or
  // cards nest too deeply), and "cut off in the middle of a card" when the
  // last card has no END line. Empty text (or only white space) gives no
  // cards and no error. Call once.
  Result<std::vector<Card>> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole of `text` through one VCardReader.
Result<std::vector<Card>> ParseVCards(std::string_view text);

}  // namespace ruvo::contacts

// Reading the cards of a vCard file: what a phone's "export contacts" writes.
//
// ParseVCards reads vCard 2.1, 3.0 and 4.0 text (folded lines, quoted-
// printable and CHARSET values, grouped properties such as "item1.TEL", "tel:"
// URIs) and keeps of each card the display name and the telephone numbers as
// written. Other properties (photos, addresses, ...) are skipped.
//
// The vCard library runs in a short-lived child process (see vcard.cc), so a
// fault of the library on damaged input ends that process, not the program.
//
// Thread safety: ParseVCards may be called from several threads.
#pragma once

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
};

// The cards of `text` in file order, without cards that have no name or no
// number. Errors: "not a vCard file" when `text` holds no card at all,
// "damaged vCard data" when the library refuses the text (or fails on it), and "cut off in the
// middle of a card" when the last card has no END line. Empty text (or only
// white space) gives no cards and no error.
Result<std::vector<Card>> ParseVCards(std::string_view text);

}  // namespace ruvo::contacts

// Reads arbitrary bytes as vCard text, whole and again in small pieces (the
// two must agree: the file reader feeds chunks), files the cards in an
// address book, then looks up every number and name that came out of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "contacts/address_book.h"
#include "contacts/vcard.h"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<std::vector<contacts::Card>> cards = contacts::ParseVCards(text);

  contacts::VCardReader pieces;
  const size_t step = size % 7 + 1;
  for (size_t at = 0; at < size; at += step) pieces.Feed(text.substr(at, step));
  Result<std::vector<contacts::Card>> again = pieces.Finish();
  if (cards.ok() != again.ok()) __builtin_trap();
  if (!cards.ok()) {
    if (cards.error().message() != again.error().message()) __builtin_trap();
    return 0;
  }
  if (cards->size() != again->size()) __builtin_trap();
  for (size_t i = 0; i < cards->size(); ++i) {
    if ((*cards)[i].name != (*again)[i].name || (*cards)[i].numbers != (*again)[i].numbers)
      __builtin_trap();
  }

  contacts::AddressBook book;
  for (const contacts::Card& card : *cards) book.Add(card);
  for (const contacts::Card& card : *cards) {
    if (card.name.empty() || card.numbers.empty()) __builtin_trap();
    for (const std::string& number : card.numbers) {
      // Every number that has a key was filed, so it finds a name.
      if (!book.Key(number).empty() && !book.NameFor(number).has_value()) __builtin_trap();
    }
    (void)book.NameFor(card.name);
  }
  return 0;
}

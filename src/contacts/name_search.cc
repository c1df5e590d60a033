/*
 * Find matches typed text against contact names in a form where case and accents do not count:
 * text is decomposed, stripped of non-spacing marks and case-folded. The constructor folds each
 * card name once, at the card's index in the book, and Find folds only the query. Indexes into
 * folded_ are read back in book_.cards(), so the book must keep the same cards while the search is
 * used.
 */
#include "contacts/name_search.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

namespace ruvo::contacts {

std::string FoldForSearch(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed;
  if (U_SUCCESS(status)) nfd->normalize(in, decomposed, status);
  // When ICU cannot supply or apply the decomposition, the text is folded as it came, so
  // precomposed accents stay.
  if (U_FAILURE(status)) decomposed = in;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // char32At returns a whole surrogate pair as one code point, so the step is then two UTF-16
    // units.
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    kept.append(c);
  }
  kept.foldCase();
  std::string out;
  kept.toUTF8String(out);
  return out;
}

NameSearch::NameSearch(const AddressBook& book) : book_(book) {
  folded_.reserve(book.cards().size());
  for (const Card& card : book.cards()) folded_.push_back(FoldForSearch(card.name));
}

std::vector<ContactMatch> NameSearch::Find(std::string_view query, size_t limit) const {
  std::vector<ContactMatch> found;
  const std::string folded = FoldForSearch(query);
  if (folded.empty() || limit == 0) return found;
  // 0: the name begins with the query; 1: a word does; 2: it is inside.
  std::array<std::vector<size_t>, 3> ranked;
  for (size_t i = 0; i < folded_.size(); ++i) {
    const std::string& name = folded_[i];
    size_t at = name.find(folded);
    if (at == std::string::npos) continue;
    int rank = 2;
    if (at == 0) {
      rank = 0;
    } else {
      // Later occurrences are tried too. In "ann-marie jurgens" the query "jur" is at 10, after a
      // space, so rank 1. In "elodie benjur" it follows "n" and occurs nowhere else, so rank 2.
      for (; at != std::string::npos; at = name.find(folded, at + 1)) {
        if (name[at - 1] == ' ' || name[at - 1] == '-') {
          rank = 1;
          break;
        }
      }
    }
    ranked[static_cast<size_t>(rank)].push_back(i);
  }
  for (const std::vector<size_t>& cards : ranked) {
    for (size_t i : cards) {
      const Card& card = book_.cards()[i];
      for (size_t n = 0; n < card.numbers.size(); ++n) {
        if (found.size() == limit) return found;
        found.push_back(
            {card.name, card.numbers[n], n < card.number_types.size() ? card.number_types[n] : ""});
      }
    }
  }
  return found;
}

}  // namespace ruvo::contacts

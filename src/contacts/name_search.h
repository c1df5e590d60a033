// Finding contacts by name, for starting a conversation by typing a name.
//
//   NameSearch search(*book);
//   for (const ContactMatch& m : search.Find("jur", 10)) ...  // "Jürgen Müller", cell, +49...
//
// Names are compared folded: case, accents and other combining marks do not
// count ("jurgen" finds "Jürgen", "MULLER" finds "Müller"). Names are
// folded once, when the search is built, so a key typed into the field costs
// a scan of folded texts and no Unicode work beyond folding the query.
//
// Thread safety: constant after construction; Find may be called from
// several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/address_book.h"

namespace ruvo::contacts {

// One number of a contact whose name matched.
struct ContactMatch {
  std::string name;
  std::string number;  // as the card writes it
  std::string type;    // the card's kind of the number ("cell"); "" when none
  bool operator==(const ContactMatch&) const = default;
};

// `text` (UTF-8) decomposed, without combining marks, case folded: the form
// names are compared in.
std::string FoldForSearch(std::string_view text);

class NameSearch {
 public:
  explicit NameSearch(const AddressBook& book);

  // The numbers of the contacts whose folded name contains the folded
  // `query`, each number a match: names that begin with it first, then
  // those where a word begins with it, then the rest, each group in the
  // book's order; at most `limit` matches. None for an empty query.
  std::vector<ContactMatch> Find(std::string_view query, size_t limit) const;

  size_t size() const { return folded_.size(); }

 private:
  const AddressBook& book_;
  std::vector<std::string> folded_;  // one per card, in the book's order
};

}  // namespace ruvo::contacts

// What the searches of a running ruvo ("/" on its screens) know a
// conversation by besides its number: the contact's name in the address
// book as last read, and the number's E.164 form, so that "alice" or
// "+1555" finds that conversation's messages.
//
// Thread safety: every member may be called from any thread; the book is
// swapped under a mutex when the address book is read again.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "contacts/address_book.h"
#include "phone_numbers/phone_numbers.h"
#include "search/search.h"

namespace ruvo::entry {

class ConversationNames {
 public:
  explicit ConversationNames(phone_numbers::NumberReader numbers) : numbers_(std::move(numbers)) {}

  void SetBook(std::shared_ptr<const contacts::AddressBook> book) EXCLUDES(mu_);

  // The contact's name of the conversation `key`, and its E.164 form when
  // `with_e164`.
  search::ConversationName KnownAs(std::string_view key, bool with_e164) const EXCLUDES(mu_);

 private:
  const phone_numbers::NumberReader numbers_;
  mutable Mutex mu_;
  std::shared_ptr<const contacts::AddressBook> book_ GUARDED_BY(mu_);
};

}  // namespace ruvo::entry

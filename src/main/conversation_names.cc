/*
 * KnownAs copies the book pointer under the mutex and does its lookups outside it, so a concurrent
 * SetBook cannot free the book being read.
 */
#include "main/conversation_names.h"

namespace ruvo::entry {

void ConversationNames::SetBook(std::shared_ptr<const contacts::AddressBook> book) {
  MutexLock lock(mu_);
  book_ = std::move(book);
}

search::ConversationName ConversationNames::KnownAs(std::string_view key, bool with_e164) const {
  std::shared_ptr<const contacts::AddressBook> book;
  {
    MutexLock lock(mu_);
    book = book_;
  }
  search::ConversationName known;
  if (book != nullptr) known.name = book->NameFor(key).value_or("");
  if (with_e164) known.e164 = numbers_.E164(key).value_or("");
  return known;
}

}  // namespace ruvo::entry

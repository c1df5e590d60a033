// Loads arbitrary bytes as a contacts file (through the file reader, from an
// in-memory file) into an address book, then looks up every number and name
// that came out of it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "contacts/address_book.h"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("contacts.vcf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Result<std::vector<contacts::Card>> cards = contacts::ReadVCardFile(path);
  if (!cards.ok()) return 0;
  contacts::AddressBook book;
  for (const contacts::Card& card : *cards) book.Add(card);
  for (const contacts::Card& card : *cards) {
    for (const std::string& number : card.numbers) {
      // Every number that has a key was filed, so it finds a name.
      if (!book.Key(number).empty() && !book.NameFor(number).has_value()) __builtin_trap();
    }
    (void)book.NameFor(card.name);
  }
  return 0;
}

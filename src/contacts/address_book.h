// The address book: names for the phone numbers of incoming and outgoing
// messages, loaded from vCard files.
//
//   Result<AddressBook> book = LoadAddressBook({"/home/me/.config/ruvo/contacts.vcf"}, "US");
//   if (!book.ok()) log("Error: " + book.error().message());  // "contacts FILE: reason"
//   std::optional<std::string> name = book->NameFor("+15551234567");
//
// Numbers are compared in their international E.164 form ("+15551234567"),
// which libphonenumber derives from what the card or the phone wrote; a
// number written without a country code ("(555) 123-4567", "030 5550102")
// is taken to belong to the book's region (an ISO 3166 code such as "US" or
// "DE"). A number that libphonenumber cannot read is compared by its digits
// (and a leading "+") alone, so short codes still match themselves.
//
// Loading must stay fast for large books (100,000 cards), and
// libphonenumber takes microseconds per number, so a plain number on a card
// (digits, a leading "+", spaces, dashes, dots, parentheses) is not read
// with it when filed: it is filed under its last kSuffixDigits digits, which
// its E.164 form shares with every other spelling of it. A lookup compares
// the candidates of that suffix (few) by their E.164 form, and takes a
// candidate written with the same "+" and digits as the number asked for at
// once. Other numbers (extensions, letters) are read when filed.
//
// Thread safety: an AddressBook is not changed after loading; its const
// methods may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "contacts/vcard.h"
#include "phone_numbers/phone_numbers.h"

namespace ruvo::contacts {

// Files larger than this are refused ("file too large (over 128 MiB)"): it
// bounds the time a load takes. An export of 100,000 cards of names and
// numbers is about 10 MB; one with photos of a few thousand contacts stays
// below the limit too. Memory does not grow with the file: it is read in
// chunks.
inline constexpr size_t kMaxContactsFileBytes = 128u << 20;

class AddressBook {
 public:
  // An empty book: NameFor always answers nullopt.
  AddressBook() = default;
  // An empty book whose numbers are read as `numbers` reads them.
  explicit AddressBook(phone_numbers::NumberReader numbers) : numbers_(std::move(numbers)) {}

  // Files `card`'s numbers under its name. A number that is already filed
  // keeps the name it has (the first card wins).
  void Add(const Card& card);

  // The name filed for `number`, in whatever form the phone wrote it.
  std::optional<std::string> NameFor(std::string_view number) const;

  // The form under which `number` is filed: its E.164 form for the region
  // (phone_numbers::NumberReader::E164) where it has one, else its digits
  // and letters with a leading "+" kept; "" for a text without either.
  std::string Key(std::string_view number) const;

  const std::string& region() const { return numbers_.region(); }
  // The cards filed, in filing order.
  const std::vector<Card>& cards() const { return cards_; }
  // How many numbers were filed (a number on two cards counts twice).
  size_t size() const { return plain_.size() + read_.size(); }
  bool empty() const { return size() == 0; }

  // How many trailing digits file a plain number; fewer than the shortest
  // national numbers in use, enough that a suffix is shared by few numbers.
  static constexpr size_t kSuffixDigits = 5;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // A plain number as written on its card, in order of filing.
  struct PlainEntry {
    std::string compact;  // the "+" and digits
    size_t order;         // the place in filing order, for "the first card wins"
    uint32_t name;        // index into names_
    uint32_t next;        // the next entry of the same suffix, or kNoEntry
  };
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  struct Bucket {
    uint32_t first, last;  // indexes into plain_
  };
  // A number read by libphonenumber when filed.
  struct ReadEntry {
    size_t order;  // the place in filing order, for "the first card wins"
    uint32_t name;
  };

  phone_numbers::NumberReader numbers_;
  std::vector<Card> cards_;
  std::vector<std::string> names_;  // one per card filed
  std::vector<PlainEntry> plain_;
  // The last kSuffixDigits digits (and their count) -> the chain of
  // plain_ entries that end in them, in filing order.
  std::unordered_map<uint32_t, Bucket> by_suffix_;
  // Key -> the first entry filed under it.
  std::unordered_map<std::string, ReadEntry, Hash, std::equal_to<>> read_;
  size_t filed_ = 0;
};

// The names of an address book remembered per number, for a caller that asks
// for the same numbers over and over (the contact list on every redraw): a
// number that libphonenumber has to read costs microseconds, a remembered one
// a hash lookup.
//
// Thread safety: none; use from one thread. The book must outlive it.
class NameCache {
 public:
  explicit NameCache(const AddressBook& book) : book_(book) {}
  // The name for `number`, or "" when the book has none.
  const std::string& NameFor(std::string_view number);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  const AddressBook& book_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> names_;
};

// Reads a whole vCard file: its cards, or the error "contacts PATH: reason"
// ("contacts /x.vcf: no such file or directory", "contacts /x.vcf: not a
// vCard file", "contacts /x: not a regular file" for a FIFO or a device).
// Never blocks on what is not a regular file.
Result<std::vector<Card>> ReadVCardFile(const std::string& path);

// The book of all cards in `paths`, in order (for a number in two files the
// first file wins). The first file that cannot be read or parsed stops the
// loading with its "contacts PATH: reason" error; a region that
// phone_numbers::CheckRegion refuses gives its error.
Result<AddressBook> LoadAddressBook(const std::vector<std::string>& paths, std::string_view region);

}  // namespace ruvo::contacts

#include "contacts/address_book.h"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "common/file.h"
#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::contacts {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// The library's shared instance, with its log output silenced: a number it
// cannot read is an answer here, not something to print over the screen.
const PhoneNumberUtil& PhoneUtil() {
  static std::once_flag once;
  std::call_once(
      once, [] { PhoneNumberUtil::GetInstance()->SetLogger(new i18n::phonenumbers::NullLogger()); });
  return *PhoneNumberUtil::GetInstance();
}

// The whole file, or the reason it cannot be read.
Result<std::string> ReadWholeFile(const std::string& path) {
  // One byte more than allowed, to tell a file of the largest size from a larger one.
  Result<std::string> file = ReadFileUpTo(path, kMaxContactsFileBytes + 1);
  if (!file.ok()) return *file.error().cause();
  if (file->size() > kMaxContactsFileBytes) return Error("file too large");
  return file;
}

}  // namespace

Result<std::string> CheckRegion(std::string_view region) {
  std::string upper(region);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::set<std::string> regions;
  PhoneUtil().GetSupportedRegions(&regions);
  if (regions.count(upper) == 0) {
    return Error(Sprintf("region %q is not a known ISO 3166 region code", region));
  }
  return upper;
}

std::string AddressBook::Key(std::string_view number) const {
  PhoneNumber parsed;
  if (PhoneUtil().Parse(std::string(number), region_, &parsed) ==
      PhoneNumberUtil::NO_PARSING_ERROR) {
    std::string e164;
    PhoneUtil().Format(parsed, PhoneNumberUtil::E164, &e164);
    return e164;
  }
  // Short codes and sender names: their digits and letters, case folded.
  std::string key;
  for (char c : number) {
    if ((c == '+' && key.empty()) || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      key += c;
    } else if (c >= 'a' && c <= 'z') {
      key += static_cast<char>(c - 'a' + 'A');
    }
  }
  return key == "+" ? "" : key;
}

void AddressBook::Add(const Card& card) {
  for (const std::string& number : card.numbers) {
    std::string key = Key(number);
    if (!key.empty()) names_.try_emplace(std::move(key), card.name);
  }
}

std::optional<std::string> AddressBook::NameFor(std::string_view number) const {
  if (names_.empty() || number.empty()) return std::nullopt;
  // Phones mostly push numbers in E.164 form already: try them as they are
  // before asking libphonenumber.
  auto it = names_.find(number);
  if (it == names_.end()) it = names_.find(Key(number));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

const std::string& NameCache::NameFor(std::string_view number) {
  auto it = names_.find(number);
  if (it == names_.end())
    it = names_.emplace(std::string(number), book_.NameFor(number).value_or("")).first;
  return it->second;
}

Result<std::vector<Card>> ReadVCardFile(const std::string& path) {
  Result<std::string> contents = ReadWholeFile(path);
  if (!contents.ok()) {
    return Error(Sprintf("contacts %s: %s", path, contents.error().message()),
                 contents.error().code(), contents.error());
  }
  Result<std::vector<Card>> cards = ParseVCards(*contents);
  if (!cards.ok()) {
    return Error(Sprintf("contacts %s: %s", path, cards.error().message()), cards.error().code(),
                 cards.error());
  }
  return cards;
}

Result<AddressBook> LoadAddressBook(const std::vector<std::string>& paths, std::string_view region) {
  Result<std::string> checked = CheckRegion(region);
  if (!checked.ok()) return checked.error();
  AddressBook book(std::move(*checked));
  for (const std::string& path : paths) {
    Result<std::vector<Card>> cards = ReadVCardFile(path);
    if (!cards.ok()) return cards.error();
    for (const Card& card : *cards) book.Add(card);
  }
  return book;
}

}  // namespace ruvo::contacts

#include "contacts/address_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fd.h"
#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::contacts {
namespace {

constexpr size_t kReadChunkBytes = 64u << 10;
constexpr const char* kTooLargeText = "file too large (over 128 MiB)";

// The cards of the file at `path`, or the reason it cannot be read.
//
// The file is opened without waiting (a FIFO or a device named as the
// address book would otherwise block the open or never end) and refused
// unless it is a regular file of at most kMaxContactsFileBytes; then it is
// read in fixed chunks through the reader, so memory holds the cards, not the
// file. Symbolic links are followed (an address book kept in a synced folder
// is often one); a loop of them ends in the kernel's own error.
Result<std::vector<Card>> ReadCards(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    return Error(SystemText(err), err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kSystem);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(SystemText(errno), ErrorCode::kSystem);
  if (S_ISDIR(st.st_mode)) return Error(SystemText(EISDIR), ErrorCode::kSystem);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxContactsFileBytes) return Error(kTooLargeText);
  VCardReader reader;
  std::string chunk(kReadChunkBytes, '\0');
  size_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(SystemText(errno), ErrorCode::kSystem);
    if (n == 0) break;
    // The file may grow while it is read.
    total += static_cast<size_t>(n);
    if (total > kMaxContactsFileBytes) return Error(kTooLargeText);
    reader.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  return reader.Finish();
}

}  // namespace

std::string AddressBook::Key(std::string_view number) const {
  // Its own E.164 form, or with none its own "+" and digits: either way
  // itself, without the cost of reading it.
  if (phone_numbers::ReadsAsWritten(number)) return std::string(number);
  if (std::optional<std::string> e164 = numbers_.E164(number)) return std::move(*e164);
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

namespace {

// The "+" and digits of `number` when it holds nothing but them and the
// punctuation of a written number; nullopt otherwise.
std::optional<std::string> Compact(std::string_view number) {
  std::string out;
  for (char c : number) {
    if ((c >= '0' && c <= '9') || (c == '+' && out.empty())) {
      out += c;
    } else if (c != ' ' && c != '-' && c != '(' && c != ')' && c != '.' && c != '\t') {
      return std::nullopt;
    }
  }
  if (out.empty() || out == "+") return std::nullopt;
  return out;
}

// The last kSuffixDigits digits of the "+" and digits `compact` as one
// number, with their count in front so that "04567" and "4567" differ.
uint32_t DigitSuffix(std::string_view compact) {
  if (!compact.empty() && compact.front() == '+') compact.remove_prefix(1);
  if (compact.size() > AddressBook::kSuffixDigits)
    compact.remove_prefix(compact.size() - AddressBook::kSuffixDigits);
  uint32_t value = static_cast<uint32_t>(compact.size());
  for (char c : compact) value = value * 10 + static_cast<uint32_t>(c - '0');
  return value;
}

// The digits of a key, "+" dropped; letters make it no number at all.
std::optional<std::string> KeyDigits(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= '0' && c <= '9') {
      out += c;
    } else if (c != '+') {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

void AddressBook::Add(const Card& card) {
  const auto name = static_cast<uint32_t>(names_.size());
  names_.push_back(card.name);
  cards_.push_back(card);
  for (const std::string& number : card.numbers) {
    const size_t order = filed_++;
    if (std::optional<std::string> compact = Compact(number)) {
      const auto index = static_cast<uint32_t>(plain_.size());
      // Chained in filing order: the bucket's last entry points to the new one.
      auto [bucket, added] = by_suffix_.try_emplace(DigitSuffix(*compact), Bucket{index, index});
      if (!added) {
        plain_[bucket->second.last].next = index;
        bucket->second.last = index;
      }
      plain_.push_back({std::move(*compact), order, name, kNoEntry});
      continue;
    }
    std::string key = Key(number);
    if (!key.empty()) read_.try_emplace(std::move(key), ReadEntry{order, name});
  }
}

std::optional<std::string> AddressBook::NameFor(std::string_view number) const {
  if (empty() || number.empty()) return std::nullopt;
  const std::optional<std::string> compact = Compact(number);
  std::optional<std::string> key;  // read only when needed
  auto key_of_number = [&]() -> const std::string& {
    if (!key) key = Key(number);
    return *key;
  };

  // The first plain entry that is the same number; plain entries are
  // compared by their spelling first, which costs no libphonenumber call.
  const PlainEntry* plain = nullptr;
  std::optional<uint32_t> suffix;
  if (compact) {
    suffix = DigitSuffix(*compact);
  } else if (std::optional<std::string> digits = KeyDigits(key_of_number())) {
    suffix = DigitSuffix(*digits);
  }
  if (suffix) {
    if (auto bucket = by_suffix_.find(*suffix); bucket != by_suffix_.end()) {
      for (uint32_t index = bucket->second.first; index != kNoEntry; index = plain_[index].next) {
        const PlainEntry& entry = plain_[index];
        if ((compact && entry.compact == *compact) ||
            (!key_of_number().empty() && Key(entry.compact) == key_of_number())) {
          plain = &entry;
          break;
        }
      }
    }
  }
  const ReadEntry* read = nullptr;
  if (!read_.empty() && !key_of_number().empty()) {
    if (auto it = read_.find(key_of_number()); it != read_.end()) read = &it->second;
  }
  if (plain == nullptr && read == nullptr) return std::nullopt;
  if (plain == nullptr) return names_[read->name];
  if (read == nullptr) return names_[plain->name];
  // Both kinds know the number: the one filed first wins.
  return plain->order < read->order ? names_[plain->name] : names_[read->name];
}

const std::string& NameCache::NameFor(std::string_view number) {
  auto it = names_.find(number);
  if (it == names_.end())
    it = names_.emplace(std::string(number), book_.NameFor(number).value_or("")).first;
  return it->second;
}

Result<std::vector<Card>> ReadVCardFile(const std::string& path) {
  Result<std::vector<Card>> cards = ReadCards(path);
  if (!cards.ok()) {
    return Error(Sprintf("contacts %s: %s", path, cards.error().message()), cards.error().code(),
                 cards.error());
  }
  return cards;
}

Result<AddressBook> LoadAddressBook(const std::vector<std::string>& paths, std::string_view region) {
  Result<phone_numbers::NumberReader> numbers = phone_numbers::NumberReader::ForRegion(region);
  if (!numbers.ok()) return numbers.error();
  AddressBook book(std::move(*numbers));
  for (const std::string& path : paths) {
    Result<std::vector<Card>> cards = ReadVCardFile(path);
    if (!cards.ok()) return cards.error();
    for (const Card& card : *cards) book.Add(card);
  }
  return book;
}

}  // namespace ruvo::contacts

#include "contacts/address_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace ruvo::contacts {
namespace {

const std::string kFixture = std::string(RUVO_CONTACTS_TESTDATA) + "/contacts.vcf";

using ::ruvo::testing::TempDir;

// The fixture holds one card with two numbers (one written nationally) and a
// folded name, and one 2.1 card with a quoted-printable name.
TEST(AddressBookTest, FindsFixtureNamesWhateverFormThePhoneWritesTheNumberIn) {
  Result<AddressBook> book = LoadAddressBook({kFixture}, "US");
  ASSERT_TRUE(book.ok()) << book.error().message();
  EXPECT_EQ(book->size(), 3u);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"+15551234567", "Jane Doe"},
      {"5551234567", "Jane Doe"},
      {"15551234567", "Jane Doe"},
      {"+1 (555) 123-4567", "Jane Doe"},
      {"+15557654321", "Jane Doe"},  // filed from "(555) 765-4321"
      {"5557654321", "Jane Doe"},
      {"+491705550101", "J\xC3\xBCrgen M\xC3\xBCller"},
      {"00491705550101", std::nullopt},  // an international prefix is not that of the US
      {"011491705550101", "J\xC3\xBCrgen M\xC3\xBCller"},
      {"+15550000000", std::nullopt},
      {"5551234568", std::nullopt},
      {"", std::nullopt},
      {"AMAZON", std::nullopt},
  };
  for (const auto& [number, name] : cases) {
    EXPECT_EQ(book->NameFor(number), name) << number;
  }
}

TEST(AddressBookTest, NameCacheAnswersAsTheBookDoes) {
  Result<AddressBook> book = LoadAddressBook({kFixture}, "US");
  ASSERT_TRUE(book.ok());
  NameCache cache(*book);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(cache.NameFor("5557654321"), "Jane Doe");
    EXPECT_EQ(cache.NameFor("+491705550101"), "J\xC3\xBCrgen M\xC3\xBCller");
    EXPECT_EQ(cache.NameFor("+15550000000"), "");
  }
}

TEST(AddressBookTest, NationalNumbersBelongToTheRegion) {
  const Card card{"Berlin Office", {"030 5550102", "0170 5550101"}};
  AddressBook german(*phone_numbers::NumberReader::ForRegion("de"));
  german.Add(card);
  EXPECT_EQ(german.NameFor("+49305550102"), "Berlin Office");
  EXPECT_EQ(german.NameFor("+491705550101"), "Berlin Office");
  EXPECT_EQ(german.NameFor("01705550101"), "Berlin Office");

  AddressBook american;
  american.Add(card);
  EXPECT_EQ(american.NameFor("+49305550102"), std::nullopt);
}

TEST(AddressBookTest, ShortCodesAndSenderNamesMatchThemselves) {
  AddressBook book;
  book.Add({"Bank", {"72 365"}});
  book.Add({"Shop", {"ShopAlerts"}});
  EXPECT_EQ(book.NameFor("72365"), "Bank");
  EXPECT_EQ(book.NameFor("SHOPALERTS"), "Shop");
}

// Plain numbers are filed by their last digits and compared by their E.164
// form only when asked for; numbers with more than digits are read at once.
// Whichever way, the same number finds the card filed first, and numbers
// that share their last digits stay apart.
TEST(AddressBookTest, NumbersFiledEitherWayAnswerAlike) {
  AddressBook book;
  book.Add({"Ext First", {"+1 555 123 4567 ext. 12"}});
  book.Add({"Plain Second", {"(555) 123-4567", "+1 555 993 4567"}});
  book.Add({"Plain First", {"555.777.0001"}});
  book.Add({"Letters Second", {"+1 555 777 0001;x"}});
  book.Add({"Short", {"4567"}});
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"+15551234567", "Ext First"},
      {"5551234567", "Ext First"},
      {"+15559934567", "Plain Second"},
      {"15557770001", "Plain First"},
      {"+1 555 777 0001 ext 9", "Plain First"},
      {"4567", "Short"},
      {"+15550004567", std::nullopt},
  };
  for (const auto& [number, name] : cases) EXPECT_EQ(book.NameFor(number), name) << number;
}

TEST(AddressBookTest, FirstCardWinsForANumberFiledTwice) {
  TempDir dir;
  const std::string second = dir.Write(
      "second.vcf",
      "BEGIN:VCARD\nVERSION:3.0\nFN:Other Jane\nTEL:+15551234567\nTEL:+15550001111\nEND:VCARD\n");
  Result<AddressBook> book = LoadAddressBook({kFixture, second}, "US");
  ASSERT_TRUE(book.ok()) << book.error().message();
  EXPECT_EQ(book->NameFor("+15551234567"), "Jane Doe");
  EXPECT_EQ(book->NameFor("+15550001111"), "Other Jane");
}

TEST(AddressBookTest, ABadFileGivesOneErrorNamingIt) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.vcf";
  const std::string junk = dir.Write("junk.vcf", "\x89PNG\r\n\x1a\n binary");
  const std::string cut = dir.Write("cut.vcf", "BEGIN:VCARD\nVERSION:3.0\nFN:A\nTEL:1\n");
  const std::string unreadable = dir.Write("unreadable.vcf", "");
  ::chmod(unreadable.c_str(), 0);
  // None of these may block or be read: a FIFO nobody writes to, a device
  // without end, a loop of links, a file past the limit (sparse, so the test
  // writes nothing).
  const std::string fifo = dir.path() + "/fifo.vcf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string loop = dir.path() + "/loop.vcf";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string zero_link = dir.path() + "/zero.vcf";
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  const std::string huge = dir.Write("huge.vcf", "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxContactsFileBytes) + 1), 0);
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  std::vector<Case> cases = {
      {{missing}, "contacts " + missing + ": no such file or directory"},
      {{junk}, "contacts " + junk + ": not a vCard file"},
      {{kFixture, cut}, "contacts " + cut + ": cut off in the middle of a card"},
      {{dir.path()}, "contacts " + dir.path() + ": is a directory"},
      {{fifo}, "contacts " + fifo + ": not a regular file"},
      {{"/dev/zero"}, "contacts /dev/zero: not a regular file"},
      {{zero_link}, "contacts " + zero_link + ": not a regular file"},
      {{loop}, "contacts " + loop + ": too many levels of symbolic links"},
      {{huge}, "contacts " + huge + ": file too large (over 128 MiB)"},
  };
  if (::geteuid() != 0) {  // root reads the file anyway
    cases.push_back({{unreadable}, "contacts " + unreadable + ": permission denied"});
  }
  for (const Case& c : cases) {
    Result<AddressBook> book = LoadAddressBook(c.paths, "US");
    ASSERT_FALSE(book.ok()) << c.message;
    EXPECT_EQ(book.error().message(), c.message);
  }
}

TEST(AddressBookTest, RefusesAnUnknownRegion) {
  for (const char* region : {"XX", "USA", "", "u"}) {
    Result<AddressBook> book = LoadAddressBook({kFixture}, region);
    ASSERT_FALSE(book.ok()) << region;
    EXPECT_EQ(book.error().message(),
              std::string("region \"") + region + "\" is not a known ISO 3166 region code");
  }
  EXPECT_EQ(*phone_numbers::CheckRegion("gb"), "GB");
}

}  // namespace
}  // namespace ruvo::contacts

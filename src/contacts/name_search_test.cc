/*
 * Tests folding of case, accents and characters with neither, then Find's ranking, limit and empty
 * results over a small book read with the German region.
 */
#include "contacts/name_search.h"

#include <gtest/gtest.h>

#include "contacts/vcard.h"

namespace ruvo::contacts {
namespace {

// Ann-Marie's card gives no kinds and Zoë's an empty one, so both must come out with the type "".
AddressBook Book() {
  AddressBook book(*phone_numbers::NumberReader::ForRegion("DE"));
  book.Add({"J\xC3\xBCrgen M\xC3\xBCller", {"+49 170 5550101", "030 5550102"}, {"cell", "home"}});
  book.Add({"Ann-Marie Jurgens", {"+44 7700 900123"}, {}});
  book.Add({"\xC3\x89LODIE Benjur", {"0612345678"}, {"work"}});
  book.Add({"Zo\xC3\xAB", {"1"}, {""}});
  return book;
}

TEST(NameSearchTest, FoldsCaseAndAccents) {
  const std::pair<const char*, const char*> cases[] = {
      {"J\xC3\xBCrgen", "jurgen"}, {"\xC3\x89LODIE", "elodie"},
      {"e\xCC\x81", "e"},                                             // a combining accent
      {"STRASSE", "strasse"},      {"\xE6\xBC\xA2", "\xE6\xBC\xA2"},  // no case, no accent: as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FoldForSearch(in), want) << in;
}

TEST(NameSearchTest, FindsEveryNumberOfMatchingNamesBestFirst) {
  const AddressBook book = Book();
  const NameSearch search(book);
  // The name's start, then a word's start, then inside a word.
  std::vector<ContactMatch> found = search.Find("JUR", 10);
  // Three cards give four matches: Jürgen's two numbers at rank 0, then Ann-Marie (a word begins
  // with it), then Élodie (inside a word).
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], (ContactMatch{"J\xC3\xBCrgen M\xC3\xBCller", "+49 170 5550101", "cell"}));
  EXPECT_EQ(found[1], (ContactMatch{"J\xC3\xBCrgen M\xC3\xBCller", "030 5550102", "home"}));
  EXPECT_EQ(found[2], (ContactMatch{"Ann-Marie Jurgens", "+44 7700 900123", ""}));
  EXPECT_EQ(found[3], (ContactMatch{"\xC3\x89LODIE Benjur", "0612345678", "work"}));
  EXPECT_EQ(search.Find("jur", 1).size(), 1u);
  // The accented query folds to "elo", the same as the start of the name's word.
  EXPECT_EQ(search.Find("\xC3\xA9lo", 10)[0].number, "0612345678");
  // The ë in Zoë decomposes into e and a mark that is dropped, so the plain query matches.
  EXPECT_EQ(search.Find("zoe", 10).size(), 1u);
  EXPECT_TRUE(search.Find("nobody", 10).empty());
  EXPECT_TRUE(search.Find("", 10).empty());
}

}  // namespace
}  // namespace ruvo::contacts

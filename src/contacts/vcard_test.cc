/*
 * Tests ParseVCards, which turns the text of a vCard export into Card values with a name, numbers
 * and one kind per number, and VCardReader, which takes the same text through Feed in pieces and
 * gives the cards at Finish. Table-driven cases cover 2.1, 3.0 and 4.0 export forms, number kinds,
 * cards left out, odd line breaks, empty input and the exact messages for text that is no complete
 * file. The piece test requires the reader to give the same cards as ParseVCards on the same text.
 */
#include "contacts/vcard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ruvo::contacts {
namespace {

using ::testing::ElementsAre;

struct ParseCase {
  const char* what;
  std::string text;
  std::string name;
  std::vector<std::string> numbers;
};

// One card per case, in the forms that phones and mail programs export.
TEST(ParseVCardsTest, ReadsTheNameAndNumbersOfEachExportForm) {
  // Worked rows: N "Nofn;Only;;Dr.;" reads "Dr. Only Nofn", prefix then given then family name;
  // ORG names a card only when neither FN nor N does; a 4.0 tel URI keeps only its number, so
  // "tel:+1-555-555-0100;ext=102" reads "+1-555-555-0100". The PHOTO row's folded value is longer
  // than kMaxVCardLineBytes, yet the card still parses, and the AGENT row's inner card adds
  // neither a card nor a number.
  const ParseCase cases[] = {
      {"2.1 quoted-printable with a soft line break, several TEL",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BC=\r\n"
       "ller\r\nTEL;CELL:+49 170 5550101\r\nTEL;HOME;PREF:030 5550102\r\nEND:VCARD\r\n",
       "J\xC3\xBCrgen M\xC3\xBCller",
       {"+49 170 5550101", "030 5550102"}},
      {"3.0 folded in the middle of a word, grouped TEL",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ja\r\n ne Doe\r\nitem1.TEL;type=CELL;type=pref:(555) 123-4567\r\n"
       "item1.X-ABLabel:mobile\r\nEND:VCARD\r\n",
       "Jane Doe",
       {"(555) 123-4567"}},
      {"fold that removes exactly one white-space character",
       "BEGIN:VCARD\nVERSION:3.0\nFN:Jane\n  Doe\nTEL:5551234567\nEND:VCARD\n",
       "Jane Doe",
       {"5551234567"}},
      {"4.0 tel URIs with parameters",
       "BEGIN:VCARD\nVERSION:4.0\nFN:Ann Example\nTEL;VALUE=uri;TYPE=\"voice,cell\";PREF=1:tel:+44-7700-900123\n"
       "TEL;TYPE=home:tel:+1-555-555-0100;ext=102\nEND:VCARD\n",
       "Ann Example",
       {"+44-7700-900123", "+1-555-555-0100"}},
      {"3.0 escapes",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Smith\\, Bob\\; Jr.\r\nTEL:1\r\nEND:VCARD\r\n",
       "Smith, Bob; Jr.",
       {"1"}},
      {"N when there is no FN",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Nofn;Only;;Dr.;\r\nTEL:2\r\nEND:VCARD\r\n",
       "Dr. Only Nofn",
       {"2"}},
      {"ORG when there is no name",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nORG:Pizza Place\r\nTEL:3\r\nEND:VCARD\r\n",
       "Pizza Place",
       {"3"}},
      {"ISO-8859-1 quoted-printable",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Ren=E9\r\nTEL:4\r\nEND:VCARD\r\n",
       "Ren\xC3\xA9",
       {"4"}},
      {"control characters and bad UTF-8 in the name",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Evil\\n\x1b[31mName\xff\r\nTEL:5\r\nEND:VCARD\r\n",
       "Evil [31mName\xEF\xBF\xBD",
       {"5"}},
      {"2.1 bare QUOTED-PRINTABLE parameter, escaped semicolon in N",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;QUOTED-PRINTABLE:Ba=3Dr\\;ne;Al;;;\r\nTEL;PREF;CELL:7\r\nEND:VCARD\r\n",
       "Al Ba=r;ne",
       {"7"}},
      {"a quoted parameter holding a colon, a photo skipped whole",
       "BEGIN:VCARD\nVERSION:4.0\nFN:Quoted\nPHOTO;ENCODING=b:" +
           std::string(kMaxVCardLineBytes, 'A') + "\n " + std::string(100, 'B') +
           "\nTEL;X-LABEL=\"a:b;c\":8\nEND:VCARD\n",
       "Quoted",
       {"8"}},
      {"a card inside the card (2.1 AGENT) lends it nothing",
       "BEGIN:VCARD\nVERSION:2.1\nFN:Boss\nAGENT:\nBEGIN:VCARD\nFN:Assistant\nTEL:10\nEND:VCARD\n"
       "TEL:9\nEND:VCARD\n",
       "Boss",
       {"9"}},
      {"byte order mark, lower-case names",
       "\xEF\xBB\xBF"
       "begin:vcard\nversion:3.0\nfn:Lower\ntel:6\nend:vcard\n",
       "Lower",
       {"6"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<Card>> cards = ParseVCards(c.text);
    ASSERT_TRUE(cards.ok()) << cards.error().message();
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0].name, c.name);
    EXPECT_EQ((*cards)[0].numbers, c.numbers);
  }
}

// The kind of each number, as the "Tel: " field's offers label it.
TEST(ParseVCardsTest, ReadsTheKindOfEachNumber) {
  // One expected kind per number, in order, in lower case whatever the input's case; a number
  // without cell, home or work gets "", and PREF, VOICE and an ENCODING parameter neither add a
  // kind nor hide one, so "TYPE=VOICE,Home" gives "home" and "TYPE=\"voice\"" gives "".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\nTEL;CELL:1\r\nTEL;PREF;HOME:2\r\n"
       "TEL;ENCODING=QUOTED-PRINTABLE;WORK:3\r\nTEL:4\r\nEND:VCARD\r\n",
       {"cell", "home", "work", ""}},
      {"BEGIN:VCARD\nVERSION:3.0\nFN:B\nTEL;type=pref;type=CELL:1\nTEL;TYPE=VOICE,Home:2\n"
       "END:VCARD\n",
       {"cell", "home"}},
      {"BEGIN:VCARD\nVERSION:4.0\nFN:C\nTEL;VALUE=uri;TYPE=\"voice,cell\";PREF=1:tel:+44-7700-900123\n"
       "TEL;TYPE=\"voice\":tel:+1-555\nEND:VCARD\n",
       {"cell", ""}},
  };
  for (const auto& [text, types] : cases) {
    Result<std::vector<Card>> cards = ParseVCards(text);
    ASSERT_TRUE(cards.ok()) << cards.error().message();
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0].number_types, types) << text;
  }
}

// The second card has no TEL and the third no name, so only First and Third remain, in file order;
// Third's folded PHOTO must not swallow the TEL after it.
TEST(ParseVCardsTest, KeepsFileOrderAndSkipsCardsWithoutNameOrNumber) {
  Result<std::vector<Card>> cards = ParseVCards(
      "BEGIN:VCARD\nVERSION:3.0\nFN:First\nTEL:1\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:3.0\nFN:No number\nEMAIL:a@b\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:3.0\nTEL:2\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:3.0\nFN:Third\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQ\n AAAQABAAD\nTEL:3\n"
      "END:VCARD\n");
  ASSERT_TRUE(cards.ok()) << cards.error().message();
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].name, "First");
  EXPECT_EQ((*cards)[1].name, "Third");
  EXPECT_THAT((*cards)[1].numbers, ElementsAre("3"));
}

// Lone carriage returns end lines too; an empty group is no group.
TEST(ParseVCardsTest, EmptyGroupNamesAndOddLineBreaks) {
  // The stray "." line before BEGIN, the ".." line, the blank fold " " and the unknown ".X:" are
  // passed over; ".FN" and "item1..TEL" read as if ungrouped, and the lone "\r" after
  // "item1..TEL:1" ends that line, so ".TEL:2" gives a second number.
  Result<std::vector<Card>> cards =
      ParseVCards(".\nBEGIN:VCARD\n.FN:Dot\n..\nitem1..TEL:1\r.TEL:2\n \n.X:\nEND:VCARD\n");
  ASSERT_TRUE(cards.ok()) << cards.error().message();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].name, "Dot");
  EXPECT_THAT((*cards)[0].numbers, ElementsAre("1", "2"));
}

TEST(ParseVCardsTest, EmptyTextHasNoCards) {
  // Empty text and text of only white space and line breaks give an ok result with no cards, not
  // "not a vCard file".
  for (std::string_view text : {"", " \r\n\n"}) {
    Result<std::vector<Card>> cards = ParseVCards(text);
    ASSERT_TRUE(cards.ok());
    EXPECT_TRUE(cards->empty());
  }
}

// Text without BEGIN:VCARD, a lone "BEGIN" or a VCALENDAR is no vCard file; an unclosed last card,
// even after a whole one, is cut off; a surplus END:VCARD or nesting too deep is damaged data.
TEST(ParseVCardsTest, RefusesTextThatIsNoCompleteVCardFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello world\n", "not a vCard file"},
      {"[section]\nkey = 1\n", "not a vCard file"},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Trunc\r\nTEL:555", "cut off in the middle of a card"},
      {"BEGIN:VCARD\nFN:A\nTEL:1\nEND:VCARD\nBEGIN:VCARD\nFN:B\n",
       "cut off in the middle of a card"},
      {"BEGIN", "not a vCard file"},
      {"BEGIN:VCALENDAR\nEND:VCALENDAR\n", "not a vCard file"},
      {"BEGIN:VCARD\nFN:A\nTEL:1\nEND:VCARD\nEND:VCARD\n", "damaged vCard data"},
      {[] {
         std::string deep;
         // The loop runs kMaxVCardNesting + 2 times, e.g. 6 BEGIN lines for a limit of 4; the
         // cards are also unclosed, so the expected message shows the depth error wins over "cut
         // off in the middle of a card".
         for (int i = 0; i <= kMaxVCardNesting + 1; ++i) deep += "BEGIN:VCARD\n";
         return deep;
       }(),
       "damaged vCard data"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Result<std::vector<Card>> cards = ParseVCards(text);
    ASSERT_FALSE(cards.ok());
    EXPECT_EQ(cards.error().message(), message);
  }
}

// The file reader feeds fixed chunks: a line break, a fold, a soft break or
// the byte order mark cut between two of them must read as if whole.
TEST(ParseVCardsTest, TextFedInPiecesReadsAsWhole) {
  // Starts with the byte order mark and has a quoted-printable soft break; the second card ends
  // lines with a lone "\r" and its FN folds twice: "Ja", "ne" and " Doe", each fold dropping one
  // leading space, give "Jane Doe".
  const std::string text =
      "\xEF\xBB\xBF"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BC=\r\n"
      "ller\r\nTEL;CELL:+49 170 5550101\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\rVERSION:3.0\rFN:Ja\r ne\r\n  Doe\ritem1.TEL:(555) 123-4567\rEND:VCARD\r";
  Result<std::vector<Card>> whole = ParseVCards(text);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ((*whole)[0].name, "J\xC3\xBCrgen M\xC3\xBCller");
  EXPECT_EQ((*whole)[1].name, "Jane Doe");
  // Step 1 cuts between every two bytes, so every CR LF pair, fold, soft break and the mark's
  // three bytes are split at least once; larger steps move the cuts to other offsets.
  for (size_t step = 1; step <= 7; ++step) {
    SCOPED_TRACE(step);
    VCardReader reader;
    for (size_t at = 0; at < text.size(); at += step) reader.Feed(text.substr(at, step));
    Result<std::vector<Card>> pieces = reader.Finish();
    ASSERT_TRUE(pieces.ok()) << pieces.error().message();
    ASSERT_EQ(pieces->size(), whole->size());
    for (size_t i = 0; i < whole->size(); ++i) {
      EXPECT_EQ((*pieces)[i].name, (*whole)[i].name);
      EXPECT_EQ((*pieces)[i].numbers, (*whole)[i].numbers);
    }
  }
}

}  // namespace
}  // namespace ruvo::contacts

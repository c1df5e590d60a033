/*
 * Tests query parsing, matching, highlight spans and folding. MatchTable runs each row (label,
 * query, text, expected result) through ParseQuery and Matches. The rows cover case, accents,
 * sharp s, several scripts, phrases, an unclosed quote, empty queries and invalid UTF-8. The other
 * tests check the term order and the dropping of repeated or empty terms, check that spans cut the
 * original words out of the source text, and check that decomposed accents fold like composed
 * ones.
 */
#include "search/query.h"

#include <gtest/gtest.h>

#include "search/fold.h"

namespace ruvo::search {
namespace {

// `what` names the row in the failure message, since a loop gives every row the same test name.
struct MatchCase {
  const char* what;
  const char* query;
  const char* text;
  bool matches;
};

TEST(QueryTest, MatchTable) {
  // The line-break and CRLF rows show that folding turns blank runs into one space, so a quoted
  // phrase matches across them.
  const MatchCase cases[] = {
      {"case", "HELLO", "why hello there", true},
      {"accent in the text", "cafe", "Meet at the Café?", true},
      {"accent in the query", "café", "CAFE at noon", true},
      {"accent both sides, other case", "ÉCOLE", "l'école", true},
      {"sharp s against SS", "straße", "STRASSE 5", true},
      {"SS against sharp s", "strasse", "Hauptstraße", true},
      {"capital sharp s", "STRAẞE", "strasse", true},
      {"dotted capital I", "istanbul", "İSTANBUL", true},
      {"Greek final sigma", "ΟΔΟΣ", "οδος", true},
      {"compatibility ligature", "fi", "ﬁle", true},
      {"several words, any order", "tomorrow meet", "meet me tomorrow", true},
      {"several words, one missing", "tomorrow lunch", "meet me tomorrow", false},
      {"phrase in order", "\"see you\"", "ok see you then", true},
      {"phrase out of order", "\"you see\"", "ok see you then", false},
      {"phrase with word", "\"see you\" friday", "friday? see you", true},
      {"phrase across a line break", "\"see you\"", "see\nyou", true},
      {"phrase across CRLF and spaces", "\"see you\"", "see \r\n  you", true},
      {"word inside a word", "meet", "meeting", true},
      {"unclosed quote runs to the end", "\"at noon", "lunch at noon", true},
      {"emoji", "😀", "great 😀!", true},
      {"emoji absent", "😀", "great 😃!", false},
      {"Arabic", "مرحبا", "قال مرحبا يا صديقي", true},
      {"Arabic without its vowel marks", "مرحبا", "مَرْحَبًا", true},
      {"Chinese", "你好", "他说你好吗", true},
      {"Japanese", "こんにちは", "はい、こんにちは", true},
      {"full-width letters", "abc", "ＡＢＣ", true},
      {"nothing found", "zebra", "a quiet day", false},
      {"empty query finds nothing", "", "anything", false},
      {"only spaces finds nothing", "   ", "anything", false},
      {"invalid UTF-8 in text", "ok", "\xff ok", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(Matches(ParseQuery(c.query), c.text), c.matches)
        << c.what << ": " << c.query << " in " << c.text;
  }
}

TEST(QueryTest, ParseSplitsWordsAndPhrasesLongestFirst) {
  // The second "ab" is a repeat, the empty phrase and the phrase holding only a combining accent
  // fold to nothing, and "Big  Dog" folds to "big dog". Longest first then gives the order 7, 2, 1
  // bytes.
  const Query q = ParseQuery("ab  \"Big  Dog\" ab x \"\" \"́\"");
  EXPECT_EQ(q.terms, (std::vector<std::string>{"big dog", "ab", "x"}));
}

TEST(QueryTest, SpansPointIntoTheOriginalText) {
  const std::string text = "Café au CAFÉ, straße";
  // Two terms give three spans. "strasse" finds "straße", and the span covers the original word,
  // which is one byte shorter than its folded form.
  const auto spans = MatchSpans(ParseQuery("cafe strasse"), text);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "Café");
  EXPECT_EQ(text.substr(spans[1].begin, spans[1].end - spans[1].begin), "CAFÉ");
  EXPECT_EQ(text.substr(spans[2].begin, spans[2].end - spans[2].begin), "straße");
  // One missing term means no match, so no spans at all.
  EXPECT_TRUE(MatchSpans(ParseQuery("cafe zebra"), text).empty());
}

TEST(FoldTest, DecomposedAccentsFoldLikeComposedOnes) {
  EXPECT_EQ(FoldText("Cafe\xCC\x81"), FoldText("Café"));
  // A run of line breaks and a tab folds to a single space.
  EXPECT_EQ(FoldText("A\n\n\tB"), "a b");
}

}  // namespace
}  // namespace ruvo::search

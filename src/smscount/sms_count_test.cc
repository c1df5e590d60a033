/*
 * Checks CountSms and FormatSmsCount against texts at each part boundary in both encodings, and
 * checks GsmSeptets against single characters from the default table, the extension table and
 * neither. Each case carries a name, so a failing expectation reports which text broke.
 */
#include "smscount/sms_count.h"

#include <gtest/gtest.h>

#include <string>

namespace ruvo::smscount {
namespace {

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The boundary cases trace the packing loop. 161 letters fill one 153-septet part and leave 8 in
// the next. 307 letters make parts of 153, 153 and 1. 146 two-byte letters in UCS-2 make 67, 67
// and 12.
TEST(SmsCountTest, CountsAtThePartBoundaries) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // outside the BMP: two units
  struct {
    const char* name;
    std::string text;
    // The exact FormatSmsCount text is compared, so the part count, the units in the last part and
    // the part size are all checked at once.
    const char* shown;
    Encoding encoding;
  } cases[] = {
      {"empty", "", "0/160", Encoding::kGsm7},
      {"short", "Hello", "5/160", Encoding::kGsm7},
      {"one full SMS", Repeat("a", 160), "160/160", Encoding::kGsm7},
      {"one over", Repeat("a", 161), "8/153 \u00d72", Encoding::kGsm7},
      {"two full parts", Repeat("a", 306), "153/153 \u00d72", Encoding::kGsm7},
      {"third part", Repeat("a", 307), "1/153 \u00d73", Encoding::kGsm7},
      {"GSM letters beyond ASCII", "\xC3\xA9\xC3\xBC\xC3\x91\xCE\x94", "4/160", Encoding::kGsm7},
      {"line breaks are GSM", "a\nb", "3/160", Encoding::kGsm7},
      {"extension characters count twice", "\xE2\x82\xAC[]{}", "10/160", Encoding::kGsm7},
      {"extension character filling the SMS", Repeat("a", 158) + "^", "160/160", Encoding::kGsm7},
      {"extension character one over", Repeat("a", 159) + "^", "8/153 \u00d72", Encoding::kGsm7},
      // 152 septets then "€": the pair may not be split, so it starts part 2.
      {"extension pair not split", Repeat("a", 152) + "\xE2\x82\xAC" + Repeat("a", 10),
       "12/153 \u00d72", Encoding::kGsm7},
      {"capital C cedilla is GSM", "\xC3\x87", "1/160", Encoding::kGsm7},
      {"small c cedilla is not", "\xC3\xA7", "1/70", Encoding::kUcs2},
      {"UCS-2", "\xC5\x82", "1/70", Encoding::kUcs2},
      {"UCS-2 full", Repeat("\xC5\x82", 70), "70/70", Encoding::kUcs2},
      {"UCS-2 one over", Repeat("\xC5\x82", 71), "4/67 \u00d72", Encoding::kUcs2},
      {"UCS-2 three parts", Repeat("\xC5\x82", 146), "12/67 \u00d73", Encoding::kUcs2},
      {"one non-GSM character turns all to UCS-2", Repeat("a", 69) + "`", "70/70", Encoding::kUcs2},
      {"emoji is two units", emoji + "a", "3/70", Encoding::kUcs2},
      {"emoji filling the SMS", Repeat(emoji, 35), "70/70", Encoding::kUcs2},
      // 66 units then an emoji: the surrogate pair starts part 2.
      {"surrogate pair not split", Repeat("\xC5\x82", 66) + emoji + "aaa", "5/67 \u00d72",
       Encoding::kUcs2},
      {"invalid byte is UCS-2", "a\xff", "2/70", Encoding::kUcs2},
  };
  for (const auto& c : cases) {
    const SmsCount count = CountSms(c.text);
    EXPECT_EQ(FormatSmsCount(count), c.shown) << c.name;
    EXPECT_EQ(count.encoding, c.encoding) << c.name;
  }
}

// 0x1B checks that the table's placeholder for the escape never counts as a character; 0 and the
// tab are in neither table.
TEST(SmsCountTest, AlphabetTables) {
  struct {
    char32_t c;
    int septets;
  } cases[] = {{U'@', 1},      {U'$', 1},      {U'\u00a4', 1}, {U'_', 1},  {U'\u00e0', 1},
               {U'\u00a7', 1}, {U'\f', 2},     {U'|', 2},      {U'\\', 2}, {U'~', 2},
               {U'`', 0},      {U'\u00e1', 0}, {0x1B, 0},      {0, 0},     {U'\t', 0}};
  // Failures print the code point in hex, since these cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(GsmSeptets(c.c), c.septets) << std::hex << uint32_t(c.c);
}

}  // namespace
}  // namespace ruvo::smscount

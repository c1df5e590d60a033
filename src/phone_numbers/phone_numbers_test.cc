#include "phone_numbers/phone_numbers.h"

#include <gtest/gtest.h>

namespace ruvo::phone_numbers {
namespace {

struct Spelling {
  const char* region;
  const char* typed;
  const char* outgoing;  // what the phone is asked to send to
  const char* e164;      // the person-number; "" for none
};

// Each region's spellings of one number: international, with the country
// code but no "+", national with and without the trunk prefix, punctuated;
// and a short code.
constexpr Spelling kSpellings[] = {
    // "US": the ten-digit fix-up and nothing else, whatever the library says.
    {"US", "5551234567", "+15551234567", "+15551234567"},
    {"US", "+15551234567", "+15551234567", "+15551234567"},
    {"US", "15551234567", "15551234567", "+15551234567"},
    {"US", "(555) 123-4567", "(555) 123-4567", "+15551234567"},
    {"US", "33700", "33700", ""},
    // The drama range: no listed mobile range, but a whole number by length.
    {"GB", "07700900123", "+447700900123", "+447700900123"},
    {"GB", "7700900123", "+447700900123", "+447700900123"},
    {"GB", "447700900123", "+447700900123", "+447700900123"},
    {"GB", "+447700900123", "+447700900123", "+447700900123"},
    {"GB", "0044 7700 900123", "+447700900123", "+447700900123"},
    {"GB", "(020) 7946-0018", "+442079460018", "+442079460018"},
    {"GB", "84444", "84444", ""},
    {"GB", "999", "999", ""},
    {"DE", "015112345678", "+4915112345678", "+4915112345678"},
    {"DE", "15112345678", "+4915112345678", "+4915112345678"},
    {"DE", "0151 1234-5678", "+4915112345678", "+4915112345678"},
    {"DE", "+4915112345678", "+4915112345678", "+4915112345678"},
    {"DE", "12345", "12345", ""},
    {"FR", "0612345678", "+33612345678", "+33612345678"},
    {"FR", "612345678", "+33612345678", "+33612345678"},
    {"FR", "06 12 34 56 78", "+33612345678", "+33612345678"},
    {"FR", "33612345678", "+33612345678", "+33612345678"},
    {"FR", "33700", "33700", ""},
    {"JP", "09012345678", "+819012345678", "+819012345678"},
    {"JP", "9012345678", "+819012345678", "+819012345678"},
    {"JP", "090-1234-5678", "+819012345678", "+819012345678"},
    {"JP", "+81 90 1234 5678", "+81 90 1234 5678", "+819012345678"},
    {"JP", "110", "110", ""},
    // An extension is no part of the person-number.
    {"US", "+1 555 123 4567 ext. 12", "+1 555 123 4567 ext. 12", "+15551234567"},
    {"GB", "07700 900123 x5", "+447700900123", "+447700900123"},
    {"DE", "+49 30 5550102;ext=7", "+49 30 5550102;ext=7", "+49305550102"},
    // Not numbers at all: as typed, and no person-number.
    {"GB", "Vodafone", "Vodafone", ""},
    {"GB", "ShopAlerts", "ShopAlerts", ""},
    {"US", "1-800-FLOWERS", "1-800-FLOWERS", ""},
    {"DE", "*100#", "*100#", ""},
    {"FR", "", "", ""},
};

TEST(NumberReaderTest, ReadsEachSpellingForItsRegion) {
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(std::string(s.region) + " " + s.typed);
    Result<NumberReader> reader = NumberReader::ForRegion(s.region);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->OutgoingForm(s.typed), s.outgoing);
    EXPECT_EQ(reader->E164(s.typed).value_or(""), s.e164);
  }
}

// What ReadsAsWritten takes for its own E.164 form must be just that in
// every region: the number itself, or none.
TEST(NumberReaderTest, NumbersThatReadAsWritten) {
  const std::pair<const char*, bool> cases[] = {
      {"+15551234567", true},    {"+447700900123", true},         {"+4915112345678", true},
      {"+15551", true},          {"+99999999999999999999", true}, {"+390612345678", false},
      {"+4407700900123", false}, {"+1 555 123 4567", false},      {"447700900123", false},
  };
  for (const char* region : {"US", "GB", "DE", "IT", "JP"}) {
    const NumberReader reader = *NumberReader::ForRegion(region);
    for (const auto& [number, reads] : cases) {
      SCOPED_TRACE(std::string(region) + " " + number);
      EXPECT_EQ(ReadsAsWritten(number), reads);
      if (reads) {
        EXPECT_EQ(reader.E164(number).value_or(number), number);
      }
    }
  }
}

TEST(NumberReaderTest, RegionsAreCheckedAndFolded) {
  EXPECT_EQ(NumberReader::ForRegion("gb")->region(), "GB");
  EXPECT_EQ(NumberReader().region(), "US");
  for (const char* region : {"XX", "USA", "", "u"}) {
    Result<NumberReader> reader = NumberReader::ForRegion(region);
    ASSERT_FALSE(reader.ok()) << region;
    EXPECT_EQ(reader.error().message(),
              std::string("region \"") + region + "\" is not a known ISO 3166 region code");
  }
}

}  // namespace
}  // namespace ruvo::phone_numbers

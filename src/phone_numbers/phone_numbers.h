// Phone numbers read for a region: the form a number goes out in, and the
// international E.164 form that tells whether two spellings are one
// person's number.
//
//   NumberReader gb = *NumberReader::ForRegion("GB");
//   gb.OutgoingForm("07700 900123");  // "+447700900123"
//   gb.OutgoingForm("84444");         // "84444" (a short code, as typed)
//   gb.E164("447700900123");          // "+447700900123"
//
// The reading is libphonenumber's; none of its types appear here, so that a
// module that only needs these answers does not build against it.
//
// Thread safety: a NumberReader is constant after construction; its methods
// may be called from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo::phone_numbers {

// The region numbers are read for when the configuration names none.
inline constexpr std::string_view kDefaultRegion = "US";

// `region` in upper case when libphonenumber knows it as a region code
// ("gb" -> "GB"), else the error "region %q is not a known ISO 3166 region
// code".
Result<std::string> CheckRegion(std::string_view region);

// Whether `number` is "+" and digits that read as themselves: their E.164
// form is the number itself where they have one, whatever the region. True
// unless a "0" follows where a country code may end ("+44 0 7700 900123"
// written without spaces, which the reading shortens); costs no reading,
// where E164 costs tens of microseconds.
bool ReadsAsWritten(std::string_view number);

class NumberReader {
 public:
  // The default region's reader.
  NumberReader() : region_(kDefaultRegion) {}

  // A reader for `region`, an ISO 3166 code in either case ("gb", "DE"), or
  // the error "region %q is not a known ISO 3166 region code".
  static Result<NumberReader> ForRegion(std::string_view region);

  // The region in upper case.
  const std::string& region() const { return region_; }

  // `number` as it goes to the phone. In the default region "US" a
  // ten-character number without "+" gets "+1" in front and every other
  // number stays as typed, as it always has. In any other region a number
  // without "+" that reads as a number of the region (a national number,
  // with or without its trunk prefix, or one written with its country code
  // but no "+") goes out in E.164 form; short codes, and whatever does not
  // read as a whole number, stay as typed, and so does a number that
  // already has its "+".
  std::string OutgoingForm(std::string_view number) const;

  // The E.164 form of `number` read for the region ("+447700900123"; an
  // extension written after it, "ext. 12", is left out), or nullopt for a
  // short code, a sender name or a number of impossible length.
  std::optional<std::string> E164(std::string_view number) const;

 private:
  explicit NumberReader(std::string region) : region_(std::move(region)) {}

  std::string region_;
};

}  // namespace ruvo::phone_numbers

#include "phone_numbers/phone_numbers.h"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <phonenumbers/shortnumberinfo.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "common/format.h"

namespace ruvo::phone_numbers {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;
using i18n::phonenumbers::ShortNumberInfo;

// The library's shared instance, with its log output silenced: a number it
// cannot read is an answer here, not something to print over the screen.
const PhoneNumberUtil& PhoneUtil() {
  static std::once_flag once;
  std::call_once(
      once, [] { PhoneNumberUtil::GetInstance()->SetLogger(new i18n::phonenumbers::NullLogger()); });
  return *PhoneNumberUtil::GetInstance();
}

const ShortNumberInfo& ShortNumbers() {
  static const ShortNumberInfo* const kInfo = [] {
    (void)PhoneUtil();  // silenced before the short-number tables are read
    return new ShortNumberInfo();
  }();
  return *kInfo;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `number` without an extension written after it ("ext. 12", "x12",
// ";ext=12"), which is no part of the E.164 form; nullopt when it has
// letters anywhere else. The library reads letters as the digits of a phone
// keypad, which would make a sender name ("ShopAlerts") a number.
std::optional<std::string_view> WithoutExtension(std::string_view number) {
  size_t first = 0;
  while (first < number.size() && !IsLetter(number[first])) ++first;
  if (first == number.size()) return number;
  size_t end = first;
  std::string marker;
  while (end < number.size() && IsLetter(number[end])) {
    marker += static_cast<char>(number[end] | 0x20);
    ++end;
  }
  static constexpr std::string_view kMarkers[] = {"ext", "extn", "extension", "x", "xtn"};
  if (std::find(std::begin(kMarkers), std::end(kMarkers), marker) == std::end(kMarkers)) {
    return std::nullopt;
  }
  for (char c : number.substr(end)) {
    if (!(c >= '0' && c <= '9') && c != ' ' && c != '.' && c != '=' && c != ':') {
      return std::nullopt;
    }
  }
  return number.substr(0, first);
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

bool ReadsAsWritten(std::string_view number) {
  // Country codes are one to three digits long.
  return number.size() > 5 && number.front() == '+' &&
         number.find_first_not_of("0123456789", 1) == std::string_view::npos &&
         number.substr(2, 3).find('0') == std::string_view::npos;
}

Result<NumberReader> NumberReader::ForRegion(std::string_view region) {
  Result<std::string> checked = CheckRegion(region);
  if (!checked.ok()) return checked.error();
  return NumberReader(std::move(*checked));
}

std::optional<std::string> NumberReader::E164(std::string_view number) const {
  const std::optional<std::string_view> main_number = WithoutExtension(number);
  if (!main_number) return std::nullopt;
  PhoneNumber parsed;
  if (PhoneUtil().Parse(std::string(*main_number), region_, &parsed) !=
      PhoneNumberUtil::NO_PARSING_ERROR) {
    return std::nullopt;
  }
  // A number in a range the library's tables do not list yet (new mobile
  // ranges, the ranges kept for drama) is still a number when its length
  // fits; a code that is a possible short number of the region is not.
  // The validity check costs more than the rest together, so it is made
  // only where the length alone does not decide.
  const bool possible =
      PhoneUtil().IsPossibleNumberWithReason(parsed) == PhoneNumberUtil::IS_POSSIBLE;
  const bool whole = (possible && !ShortNumbers().IsPossibleShortNumberForRegion(parsed, region_)) ||
                     PhoneUtil().IsValidNumber(parsed);
  if (!whole) return std::nullopt;
  std::string e164;
  PhoneUtil().Format(parsed, PhoneNumberUtil::E164, &e164);
  return e164;
}

std::string NumberReader::OutgoingForm(std::string_view number) const {
  if (region_ == kDefaultRegion) {
    // A ten-digit number without "+" is a North American number: the phone
    // needs the country code. Anything else the phone gets as typed.
    if (number.size() == 10 && number.front() != '+') return "+1" + std::string(number);
    return std::string(number);
  }
  if (number.empty() || number.front() == '+') return std::string(number);
  std::optional<std::string> e164 = E164(number);
  return e164 ? *e164 : std::string(number);
}

}  // namespace ruvo::phone_numbers

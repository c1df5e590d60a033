#include "smscount/sms_count.h"

#include <algorithm>

#include "common/utf8.h"

namespace ruvo::smscount {
namespace {

constexpr int kGsmSingle = 160;
constexpr int kGsmPart = 153;
constexpr int kUcs2Single = 70;
constexpr int kUcs2Part = 67;

// The GSM 03.38 default alphabet by code; 0x1B (the escape to the extension
// table) is no character of its own and stands here as 0.
constexpr char32_t kDefaultTable[128] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç',  U'\n', U'Ø', U'ø', U'\r', U'Å',
    U'å', U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ',  U'Θ',  U'Ξ', 0,    U'Æ',  U'æ',
    U'ß', U'É', U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(',  U')', U'*', U'+',  U',',
    U'-', U'.', U'/', U'0', U'1', U'2', U'3', U'4', U'5', U'6',  U'7',  U'8', U'9', U':',  U';',
    U'<', U'=', U'>', U'?', U'¡', U'A', U'B', U'C', U'D', U'E',  U'F',  U'G', U'H', U'I',  U'J',
    U'K', U'L', U'M', U'N', U'O', U'P', U'Q', U'R', U'S', U'T',  U'U',  U'V', U'W', U'X',  U'Y',
    U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§', U'¿', U'a', U'b', U'c',  U'd',  U'e', U'f', U'g',  U'h',
    U'i', U'j', U'k', U'l', U'm', U'n', U'o', U'p', U'q', U'r',  U's',  U't', U'u', U'v',  U'w',
    U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};

constexpr char32_t kExtensionTable[] = {U'\f', U'^', U'{', U'}', U'\\',
                                        U'[',  U'~', U']', U'|', U'€'};

// Units a character takes in `encoding` (0: not encodable in GSM 7-bit).
int Units(char32_t c, Encoding encoding) {
  if (encoding == Encoding::kGsm7) return GsmSeptets(c);
  return c > 0xFFFF ? 2 : 1;
}

}  // namespace

int GsmSeptets(char32_t c) {
  if (c == 0) return 0;
  // Most texts are plain ASCII letters, digits and punctuation: look those up
  // without a search of the table.
  if (c < 0x80 && c == kDefaultTable[c]) return 1;
  if (std::find(std::begin(kDefaultTable), std::end(kDefaultTable), c) != std::end(kDefaultTable)) {
    return 1;
  }
  if (std::find(std::begin(kExtensionTable), std::end(kExtensionTable), c) !=
      std::end(kExtensionTable)) {
    return 2;
  }
  return 0;
}

SmsCount CountSms(std::string_view utf8) {
  // First the encoding and the total; only a text longer than one SMS needs
  // the second pass that packs it into parts.
  Encoding encoding = Encoding::kGsm7;
  int septets = 0;
  int units = 0;
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 0;
    const char32_t c = DecodeUtf8(utf8.substr(i), len);
    i += len;
    if (encoding == Encoding::kGsm7) {
      const int s = GsmSeptets(c);
      if (s == 0) encoding = Encoding::kUcs2;
      septets += s;
    }
    units += Units(c, Encoding::kUcs2);
  }
  const bool gsm = encoding == Encoding::kGsm7;
  const int total = gsm ? septets : units;
  const int single = gsm ? kGsmSingle : kUcs2Single;
  if (total <= single) return SmsCount{encoding, 1, total, single};
  SmsCount count{encoding, 1, 0, gsm ? kGsmPart : kUcs2Part};
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 0;
    const int u = Units(DecodeUtf8(utf8.substr(i), len), encoding);
    i += len;
    if (count.used + u > count.part_size) {
      ++count.parts;
      count.used = 0;
    }
    count.used += u;
  }
  return count;
}

std::string FormatSmsCount(const SmsCount& count) {
  std::string out = std::to_string(count.used) + "/" + std::to_string(count.part_size);
  if (count.parts > 1) out += " \u00d7" + std::to_string(count.parts);
  return out;
}

}  // namespace ruvo::smscount

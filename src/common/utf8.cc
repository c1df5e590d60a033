/*
 * Decodes and encodes single UTF-8 sequences under strict rules: together, SequenceLength and
 * ValidSecond reject every lead or second byte that would give an overlong form, a surrogate or a
 * code point past U+10FFFF. DecodeUtf8 turns any bad input into U+FFFD, IsUtf8Prefix detects a
 * sequence cut short that more bytes could still complete, and AppendUtf8 writes a code point back
 * as bytes.
 */
#include "common/utf8.h"

namespace ruvo {
namespace {

constexpr char32_t kBad = 0xFFFD;

// Expected length of a sequence from its first byte; 0 for a byte that
// cannot start one.
size_t SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow `lead` as the second byte (rules out overlong
// forms, surrogates and code points beyond U+10FFFF).
bool ValidSecond(unsigned char lead, unsigned char b) {
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

char32_t DecodeUtf8(std::string_view s, size_t& len) {
  // A bad sequence reports length 1, so a caller that skips len bytes moves past just the lead
  // byte; only empty input gives length 0.
  len = s.empty() ? 0 : 1;
  if (s.empty()) return kBad;
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t n = SequenceLength(lead);
  if (n == 1) return lead;
  if (n == 0 || s.size() < n) return kBad;
  if (!ValidSecond(lead, static_cast<unsigned char>(s[1]))) return kBad;
  // 0x7F >> n keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t c = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

bool IsUtf8Prefix(std::string_view s) {
  if (s.empty()) return false;
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t n = SequenceLength(lead);
  // Only an incomplete sequence counts: "\xE2\x82", the first two of the three bytes of U+20AC,
  // gives true, while the full three bytes or a single ASCII byte give false.
  if (n <= 1 || s.size() >= n) return false;
  if (s.size() >= 2 && !ValidSecond(lead, static_cast<unsigned char>(s[1]))) return false;
  for (size_t i = 2; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

void AppendUtf8(char32_t c, std::string& out) {
  // Code points that cannot be encoded become U+FFFD. For example, U+20AC encodes as E2 82 AC:
  // 0x20AC >> 12 is 0x2, and the two lower six-bit groups are 0x02 and 0x2C.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kBad;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace ruvo

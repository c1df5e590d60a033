/*
 * Checks DecodeUtf8 against valid sequences and malformed ones. Each malformed case must give
 * U+FFFD and consume exactly one byte, so decoding resumes at the very next byte.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include "common/format.h"

namespace ruvo {
namespace {

TEST(Utf8Test, DecodeRejectsMalformedInput) {
  struct {
    std::string bytes;
    char32_t want;
    size_t len;
  } cases[] = {
      {"A", 'A', 1},
      {"\xc3\xa9", U'é', 2},
      {"\xf0\x9f\x98\x80", U'😀', 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xe4\xb8", 0xFFFD, 1},          // truncated
      {"\x80", 0xFFFD, 1},              // lone continuation
  };
  for (const auto& c : cases) {
    size_t len = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, len), c.want) << Quote(c.bytes);
    // The length check catches a decoder that returns U+FFFD but skips the rest of a bad sequence.
    EXPECT_EQ(len, c.len) << c.bytes;
  }
}

}  // namespace
}  // namespace ruvo

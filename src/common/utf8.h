// UTF-8 decoding without surprises: every byte sequence decodes, invalid
// bytes one at a time as U+FFFD. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ruvo {

// Decodes the code point at the front of `s` and sets `len` to the bytes it
// used (at least 1 for a non-empty `s`). Invalid, overlong, surrogate and
// truncated sequences give U+FFFD with len 1.
char32_t DecodeUtf8(std::string_view s, size_t& len);

// True when `s` begins with an incomplete but so far valid sequence (more
// bytes may complete it).
bool IsUtf8Prefix(std::string_view s);

void AppendUtf8(char32_t c, std::string& out);

}  // namespace ruvo

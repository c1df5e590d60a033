// The form in which texts are compared when searching: case folded (full
// Unicode folding, so "ß" and "SS" both become "ss"), decomposed with the
// compatibility mappings and stripped of non-spacing marks (so "Café"
// becomes "cafe" and "ﬁ" becomes "fi"), and every run of white space or
// control characters turned into one space (so a phrase still matches where
// the message broke its line). A byte that is not valid UTF-8 folds to
// U+FFFD, as the store keeps it.
//
// Thread safety: pure functions; any thread may call them at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::search {

// The folded form of `text`. When `origins` is given it receives, for each
// byte of the result, the offset in `text` of the character it came from,
// so that a match in the folded form can be shown in the original.
std::string FoldText(std::string_view text, std::vector<uint32_t>* origins = nullptr);

// Appends the folded form of `text` to `out` (FoldText without origins).
void AppendFolded(std::string& out, std::string_view text);

}  // namespace ruvo::search

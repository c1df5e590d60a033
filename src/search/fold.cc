/*
 * Turns UTF-8 text into its search form in one pass. ASCII bytes are lowercased, or merged into
 * one space when they are white space or control. Other characters are decoded, tested against a
 * wider set of spaces, and otherwise decomposed with NFKD, stripped of non-spacing marks and case
 * folded through ICU. Fold carries a flag across characters so that a run of spaces yields one
 * space, and it can fill an origins vector that maps each output byte back to its input character.
 */
#include "search/fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace ruvo::search {
namespace {

// The compatibility decomposition, or null when ICU's data cannot be
// loaded (then characters are only case folded).
const icu::Normalizer2* Decomposer() {
  // The static initializer runs once, so every later call returns the same pointer, including a
  // cached null.
  static const icu::Normalizer2* nfkd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfkd;
}

bool IsSpace(UChar32 c) {
  // C0 controls, DEL and C1 controls count as space here, as they do in Fold's ASCII branch.
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || u_isUWhiteSpace(c) != 0;
}

// Appends the full case folding of `c` with its marks dropped.
void AppendFoldedChar(std::string& out, UChar32 c) {
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar folded[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strFoldCase(folded, 8, in, in_len, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return;
  for (int32_t i = 0; i < n;) {
    UChar32 f;
    U16_NEXT(folded, i, n, f);
    if (u_charType(f) == U_NON_SPACING_MARK) continue;
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, f);
    out.append(buf, static_cast<size_t>(len));
  }
}

void AppendFoldedNonAscii(std::string& out, UChar32 c) {
  const icu::Normalizer2* nfkd = Decomposer();
  icu::UnicodeString decomposed;
  // With no decomposition, or no ICU data, the character is folded as it is, and a lone mark is
  // dropped.
  if (nfkd == nullptr || !nfkd->getDecomposition(c, decomposed)) {
    if (u_charType(c) != U_NON_SPACING_MARK) AppendFoldedChar(out, c);
    return;
  }
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 d = decomposed.char32At(i);
    i += U16_LENGTH(d);
    if (u_charType(d) == U_NON_SPACING_MARK) continue;
    if (d < 0x80) {
      out.push_back(static_cast<char>(d >= 'A' && d <= 'Z' ? d + ('a' - 'A') : d));
    } else {
      AppendFoldedChar(out, d);
    }
  }
}

void Fold(std::string_view text, std::string& out, std::vector<uint32_t>* origins) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool space = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    const size_t before = out.size();
    UChar32 c = s[i];
    if (c < 0x80) {
      ++i;
      if (c <= ' ' || c == 0x7f) {
        if (!space) out.push_back(' ');
        space = true;
      } else {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        space = false;
      }
    } else {
      U8_NEXT(s, i, length, c);
      // U8_NEXT gives a negative value for ill-formed bytes; the character becomes U+FFFD and then
      // folds like any other.
      if (c < 0) c = 0xfffd;
      if (IsSpace(c)) {
        if (!space) out.push_back(' ');
        space = true;
      } else {
        AppendFoldedNonAscii(out, c);
        // A mark on its own folds to nothing and leaves a run of space open.
        if (out.size() != before) space = false;
      }
    }
    // resize fills only the bytes appended for this character with its start offset: "É" at offset
    // 4 yields "e" and one more 4. A merged space, or a mark that folds to nothing, adds no entry.
    if (origins != nullptr) origins->resize(out.size(), static_cast<uint32_t>(start));
  }
}

}  // namespace

std::string FoldText(std::string_view text, std::vector<uint32_t>* origins) {
  std::string out;
  out.reserve(text.size());
  if (origins != nullptr) {
    origins->clear();
    origins->reserve(text.size());
  }
  Fold(text, out, origins);
  return out;
}

void AppendFolded(std::string& out, std::string_view text) { Fold(text, out, nullptr); }

}  // namespace ruvo::search

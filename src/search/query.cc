/*
 * Turns what the user typed into a Query of folded terms and tests texts against it. ParseQuery
 * splits the input into words and quoted phrases, and AddTerm folds, trims and de-duplicates each
 * one. MatchesFolded then requires every term to appear as a substring. MatchSpans folds the text
 * while recording, for each folded byte, the offset of its source character, and maps each
 * occurrence back to merged byte ranges of the original.
 */
#include "search/query.h"

#include <algorithm>
#include <cstdint>

#include "search/fold.h"

namespace ruvo::search {
namespace {

// Duplicates are compared after folding, so two spellings that fold alike are kept only once.
void AddTerm(Query& query, std::string_view raw) {
  std::string term = FoldText(raw);
  // Folding turns outer white space into single spaces; a phrase is
  // compared without them, so "  see  you " finds "see you" anywhere.
  const size_t first = term.find_first_not_of(' ');
  if (first == std::string::npos) return;
  // Trims spaces on both sides; " see you " becomes "see you".
  term = term.substr(first, term.find_last_not_of(' ') - first + 1);
  if (std::find(query.terms.begin(), query.terms.end(), term) == query.terms.end()) {
    query.terms.push_back(std::move(term));
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length in bytes of the UTF-8 character that starts at `at`.
size_t CharLength(std::string_view text, size_t at) {
  const auto c = static_cast<uint8_t>(text[at]);
  // A lead byte gives the length. Continuation or stray bytes count as 1, and the result is
  // clamped so that a character cut short at the end of the text does not reach past it.
  size_t n = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  return std::min(n, text.size() - at);
}

}  // namespace

Query ParseQuery(std::string_view typed) {
  Query query;
  size_t i = 0;
  while (i < typed.size()) {
    if (IsBlank(typed[i])) {
      ++i;
    } else if (typed[i] == '"') {
      const size_t close = typed.find('"', i + 1);
      const size_t end = close == std::string_view::npos ? typed.size() : close;
      AddTerm(query, typed.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? typed.size() : close + 1;
    } else {
      size_t end = i;
      while (end < typed.size() && !IsBlank(typed[end]) && typed[end] != '"') ++end;
      AddTerm(query, typed.substr(i, end - i));
      i = end;
    }
  }
  // The sort is stable, so terms of equal length keep the order in which they were typed.
  std::stable_sort(query.terms.begin(), query.terms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return query;
}

bool MatchesFolded(const Query& query, std::string_view folded) {
  if (query.empty()) return false;
  for (const std::string& term : query.terms) {
    if (folded.find(term) == std::string_view::npos) return false;
  }
  return true;
}

bool Matches(const Query& query, std::string_view text) {
  return MatchesFolded(query, FoldText(text));
}

std::vector<Span> MatchSpans(const Query& query, std::string_view text) {
  std::vector<uint32_t> origins;
  const std::string folded = FoldText(text, &origins);
  if (!MatchesFolded(query, folded)) return {};
  std::vector<Span> spans;
  for (const std::string& term : query.terms) {
    // Each search resumes after the previous match, so occurrences of the same term never overlap.
    for (size_t at = folded.find(term); at != std::string::npos;
         at = folded.find(term, at + term.size())) {
      // The span ends after the whole source character behind the term's last folded byte, even
      // when one character folds into several bytes.
      const size_t last = origins[at + term.size() - 1];
      spans.push_back({origins[at], last + CharLength(text, last)});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    // Spans that overlap or touch (begin equal to the previous end) are joined, which leaves the
    // output ascending and disjoint.
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

}  // namespace ruvo::search

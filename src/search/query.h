// What the user searches for, and whether a text holds it.
//
// A query is a list of terms: each word is one term, and a text in double
// quotes is one term with its spaces (a phrase). A text matches when it
// holds every term, in any order, each compared in folded form (see
// fold.h), so "cafe" finds "Café" and "straße" finds "STRASSE". A term is
// found inside words too ("meet" finds "meeting"), as grep -F -i would.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::search {

struct Query {
  // The folded terms, longest first (the longest is the one looked for
  // first, being the likeliest to be rare). Never empty strings.
  std::vector<std::string> terms;

  bool empty() const { return terms.empty(); }
  bool operator==(const Query&) const = default;
};

// The query the user typed. A quote that is never closed runs to the end;
// terms that fold to nothing (a lone accent) are dropped, and so are
// repeats of a term.
Query ParseQuery(std::string_view typed);

// Whether the folded text holds every term. An empty query matches nothing.
bool MatchesFolded(const Query& query, std::string_view folded);

// Whether the text (not folded) matches.
bool Matches(const Query& query, std::string_view text);

// Where the terms lie in the original `text`: byte ranges [begin, end),
// ascending and not overlapping, for highlighting. Empty when the text does
// not match.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};
std::vector<Span> MatchSpans(const Query& query, std::string_view text);

}  // namespace ruvo::search

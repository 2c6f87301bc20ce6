#pragma once
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "expr/expr_chain.h"
#include "expr/literal_finder.h"
#include "expr/wild_match.h"

namespace delvix::expr {

// The search expression as a scan uses it: the chain that decides each line, and the
// literals of which every line it can match holds at least one, so that a scan tests only
// the lines around them. The chain's subexpressions point into its own buffer, so it stays
// where it was made.
struct Matcher {
    std::unique_ptr<ExprChain> chain;
    bool every_line = true;  // the chain needs no literal: every line is tested
    LiteralGroup literals;
};

// Makes the matcher of the upper-case expression; false when it has too many
// subexpressions.
bool make_matcher(Matcher& matcher, std::string_view upper_expression);

inline bool tests_every_line(const Matcher& matcher) { return matcher.every_line; }

// The first position >= from where one of the matcher's literals lies wholly inside
// [0, size), or size; never reads outside [0, size). Only for a matcher that does not test
// every line.
inline size_t next_candidate(const Matcher& matcher, const unsigned char* data, size_t size, size_t from) {
    return find_any_literal(matcher.literals, data, size, from);
}

inline bool matches_line(const Matcher& matcher, std::string_view line) {
    return line_matches(*matcher.chain, line);
}

// The stretches of a found line that the expression's subexpressions match, in order and
// without overlap (where two overlap, the first one's), for colouring them.
std::vector<MatchSpan> matched_spans(const Matcher& matcher, std::string_view line);

}  // namespace delvix::expr

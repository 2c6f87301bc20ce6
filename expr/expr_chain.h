#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace delvix::expr {

inline constexpr int MAX_SUBEXPRESSIONS = 64;

struct SubExpr {
    char op = 0;            // '|' or '&' that follows this subexpression; 0 for the last
    std::string_view text;  // points into ExprChain::buffer
};

struct ExprChain {
    std::string buffer;  // the upper-cased expression; never changed once cut
    SubExpr entries[MAX_SUBEXPRESSIONS];
    int count = 0;
};

// Cuts the upper-cased expression into subexpressions at every '|' and '&' that no
// backslash quotes, and returns how many. An expression with a 64th operator has too
// many: SPLIT_TOO_MANY, and the chain is left empty.
inline constexpr int SPLIT_TOO_MANY = -1;
int split_expression(ExprChain& chain, std::string_view upper_expression);

// Evaluates the chain from left to right, each operator taking everything to its
// right as its right-hand side, and stops at the first subexpression that decides.
bool line_matches(const ExprChain& chain, std::string_view line);

}  // namespace delvix::expr

#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "expr/expr_chain.h"

namespace delvix::expr {

// The longest run of characters that every text matched by the pattern contains, in
// the pattern's (upper) case; empty when the pattern matches texts with no such run.
std::string required_literal(std::string_view pattern);

// Literals of which every line matched by the chain contains at least one; `any` when
// the chain can match a line that holds none of them (then literals is empty).
struct LiteralSet {
    bool any = true;
    std::vector<std::string> literals;
};
LiteralSet required_literals(const ExprChain& chain);

}  // namespace delvix::expr

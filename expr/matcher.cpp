#include "expr/matcher.h"

#include <string>

#include "expr/required_literals.h"

namespace delvix::expr {

bool make_matcher(Matcher& matcher, std::string_view upper_expression) {
    matcher = Matcher();
    matcher.chain = std::make_unique<ExprChain>();
    if (split_expression(*matcher.chain, upper_expression) == SPLIT_TOO_MANY) return false;
    LiteralSet set = required_literals(*matcher.chain);
    matcher.every_line = set.any || set.literals.empty();
    for (const std::string& lit : set.literals) matcher.every_line = matcher.every_line || lit.empty();
    if (!matcher.every_line) matcher.literals = make_literal_group(set.literals);
    return true;
}

}  // namespace delvix::expr

#include "expr/expr_chain.h"

#include "expr/wild_match.h"

namespace delvix::expr {

int split_expression(ExprChain& chain, std::string_view upper_expression) {
    chain = ExprChain{};
    chain.buffer.assign(upper_expression);
    const std::string& b = chain.buffer;
    int k = 0;
    size_t start = 0;
    size_t i = 0;
    while (i < b.size()) {
        char c = b[i];
        if (c == '\\') {
            i += 2;  // the quoted character never separates; a final backslash ends the walk
        } else if (c == '|' || c == '&') {
            chain.entries[k].op = c;
            chain.entries[k].text = std::string_view(b).substr(start, i - start);
            ++k;
            if (k == MAX_SUBEXPRESSIONS) {
                chain = ExprChain{};
                return SPLIT_TOO_MANY;
            }
            start = i + 1;
            ++i;
        } else {
            ++i;
        }
    }
    chain.entries[k].text = std::string_view(b).substr(start);
    chain.count = k + 1;
    return chain.count;
}

bool line_matches(const ExprChain& chain, std::string_view line) {
    bool m = false;
    for (int i = 0; i < chain.count; ++i) {
        const SubExpr& e = chain.entries[i];
        m = wild_match(e.text, line);
        if (m && e.op == '|') return true;
        if (!m && e.op != '|') return false;
    }
    return m;
}

}  // namespace delvix::expr

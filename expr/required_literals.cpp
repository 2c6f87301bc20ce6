#include "expr/required_literals.h"

#include <algorithm>

namespace delvix::expr {

// Walks the pattern the way wild_match does, without a text. A literal compares with
// a real text character only (never with the end), so a run of consecutive literals
// lies contiguous in any matched text. A star's target joins the run after it: when
// the target is missing the next literal meets the end of the text and fails.
std::string required_literal(std::string_view pattern) {
    auto pat = [&](size_t i) -> unsigned char {
        return i < pattern.size() ? static_cast<unsigned char>(pattern[i]) : 0;
    };
    std::string best, run;
    bool run_from_star = false;
    auto flush = [&] {
        bool needed = !(run_from_star && run.size() == 1);
        if (needed && run.size() > best.size()) best = run;
        run.clear();
        run_from_star = false;
    };
    size_t q = 0;
    while (pat(q) != 0) {
        unsigned char c = pat(q);
        if (c == '\\') {
            ++q;
            if (pat(q) == 0) break;  // anchors at the end of the text
            run.push_back(static_cast<char>(pat(q)));
            ++q;
        } else if (c == '.') {
            flush();
            ++q;
        } else if (c == '*') {
            ++q;
            if (pat(q) == '\\') ++q;
            unsigned char t = pat(q);
            if (t == '*') {
                flush();
                ++q;
                continue;
            }
            if (t == '.') {
                ++q;
                t = pat(q);
            }
            flush();
            if (t == 0) break;
            run.push_back(static_cast<char>(t));
            run_from_star = true;
            ++q;
        } else {
            run.push_back(static_cast<char>(c));
            ++q;
        }
    }
    flush();
    return best;
}

namespace {

size_t shortest(const std::vector<std::string>& literals) {
    size_t n = SIZE_MAX;
    for (const auto& l : literals) n = std::min(n, l.size());
    return n;
}

// Fewer candidates come from longer literals and from fewer of them.
bool is_better(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t sa = shortest(a), sb = shortest(b);
    if (sa != sb) return sa > sb;
    return a.size() < b.size();
}

}  // namespace

LiteralSet required_literals(const ExprChain& chain) {
    LiteralSet set;
    if (chain.count == 0) return set;
    for (int i = chain.count - 1; i >= 0; --i) {
        const SubExpr& e = chain.entries[i];
        std::string lit = required_literal(e.text);
        if (i == chain.count - 1) {
            set.any = lit.empty();
            if (!lit.empty()) set.literals = {lit};
        } else if (e.op == '|') {
            // Either side may match: a line needs one literal of each side's set.
            if (lit.empty() || set.any) {
                set = LiteralSet{};
            } else if (std::find(set.literals.begin(), set.literals.end(), lit) == set.literals.end()) {
                set.literals.push_back(lit);
            }
        } else if (!lit.empty()) {
            // Both sides must match: either side's set is a valid filter; keep the better.
            if (set.any || is_better({lit}, set.literals)) {
                set.any = false;
                set.literals = {lit};
            }
        }
    }
    return set;
}

}  // namespace delvix::expr

#include "expr/matcher.h"

#include <algorithm>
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

std::vector<MatchSpan> matched_spans(const Matcher& matcher, std::string_view line) {
    std::vector<MatchSpan> all;
    for (int i = 0; i < matcher.chain->count; ++i) wild_match_spans(matcher.chain->entries[i].text, line, all);
    std::sort(all.begin(), all.end(), [](const MatchSpan& a, const MatchSpan& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::vector<MatchSpan> spans;
    for (const MatchSpan& s : all)
        if (spans.empty() || s.begin >= spans.back().end) spans.push_back(s);
    return spans;
}

}  // namespace delvix::expr

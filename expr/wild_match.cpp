#include "expr/wild_match.h"

#include <cstddef>

namespace delvix::expr {

namespace {

// One attempt with the pattern's start laid at text position s.
bool attempt_at(std::string_view pattern, std::string_view text, size_t s) {
    auto pat = [&](size_t i) -> unsigned char {
        return i < pattern.size() ? static_cast<unsigned char>(pattern[i]) : 0;
    };
    auto txt = [&](size_t i) -> unsigned char {
        return i < text.size() ? fold(static_cast<unsigned char>(text[i])) : 0;
    };
    size_t p = s;
    size_t q = 0;
    while (pat(q) != 0) {
        unsigned char c = pat(q);
        if (c == '\\') {
            // A trailing backslash is compared with the pattern's end, so it only
            // matches the text's end: that anchors the pattern there.
            ++q;
            if (txt(p) != pat(q)) return false;
            ++p;
            ++q;
        } else if (c == '.') {
            ++p;
            ++q;
        } else if (c == '*') {
            ++q;
            if (pat(q) == '\\') ++q;  // the backslash after a star quotes nothing
            unsigned char t = pat(q);
            if (t == '*') {
                ++p;
                ++q;
                continue;
            }
            if (t == '.') {
                ++q;
                t = pat(q);
            }
            if (t == 0) return true;
            while (txt(p) != 0 && txt(p) != t) ++p;
            // Not finding t is no failure by itself: p steps past the end and the
            // rest of the pattern decides.
            ++p;
            ++q;
        } else {
            if (txt(p) != c) return false;
            ++p;
            ++q;
        }
    }
    return true;
}

}  // namespace

bool wild_match(std::string_view pattern, std::string_view text) {
    if (text.empty()) return false;
    unsigned char first = pattern.empty() ? 0 : static_cast<unsigned char>(pattern[0]);
    bool literal_first = first != 0 && first != '\\' && first != '.' && first != '*';
    for (size_t s = 0; s < text.size(); ++s) {
        // An attempt that starts with a literal fails at once on any other character.
        if (literal_first && fold(static_cast<unsigned char>(text[s])) != first) continue;
        if (attempt_at(pattern, text, s)) return true;
    }
    return false;
}

}  // namespace delvix::expr

#include "expr/wild_match.h"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace delvix::expr {

namespace {

constexpr size_t NO_MATCH = static_cast<size_t>(-1);

// One attempt with the pattern's start laid at text position s: the position after what
// it took, or NO_MATCH.
size_t attempt_end(std::string_view pattern, std::string_view text, size_t s) {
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
            if (txt(p) != pat(q)) return NO_MATCH;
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
            if (t == 0) return text.size();
            while (txt(p) != 0 && txt(p) != t) ++p;
            // Not finding t is no failure by itself: p steps past the end and the
            // rest of the pattern decides.
            ++p;
            ++q;
        } else {
            if (txt(p) != c) return NO_MATCH;
            ++p;
            ++q;
        }
    }
    return p;
}

bool attempt_at(std::string_view pattern, std::string_view text, size_t s) {
    return attempt_end(pattern, text, s) != NO_MATCH;
}

}  // namespace

void wild_match_spans(std::string_view pattern, std::string_view text, std::vector<MatchSpan>& spans) {
    size_t s = 0;
    while (s < text.size()) {
        const size_t end = attempt_end(pattern, text, s);
        if (end == NO_MATCH || end <= s) {
            ++s;
            continue;
        }
        // Past the text's end a pattern matches the NULs it reads there: they are not shown.
        spans.push_back({s, end < text.size() ? end : text.size()});
        s = end;
    }
}

bool wild_match(std::string_view pattern, std::string_view text) {
    if (text.empty()) return false;
    unsigned char first = pattern.empty() ? 0 : static_cast<unsigned char>(pattern[0]);
    bool literal_first = first != 0 && first != '\\' && first != '.' && first != '*';
    if (!literal_first) {
        for (size_t s = 0; s < text.size(); ++s)
            if (attempt_at(pattern, text, s)) return true;
        return false;
    }
    // An attempt that starts with a literal fails at once on any other character, so
    // only the places of that character are tried: (byte | bit) == want holds for every
    // byte that folds to it, and the attempt decides. A second literal narrows them more.
    const unsigned char bit = (first >= 'A' && first <= 'Z') ? 0x20 : 0;
    const unsigned char want = first | bit;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data());
    size_t s = 0;
#if defined(__SSE2__)
    const unsigned char second = pattern.size() > 1 ? static_cast<unsigned char>(pattern[1]) : 0;
    const bool literal_second = second != 0 && second != '\\' && second != '.' && second != '*';
    const unsigned char bit2 = (second >= 'A' && second <= 'Z') ? 0x20 : 0;
    const __m128i bits = _mm_set1_epi8(static_cast<char>(bit));
    const __m128i wants = _mm_set1_epi8(static_cast<char>(want));
    const __m128i bits2 = _mm_set1_epi8(static_cast<char>(literal_second ? bit2 : 0));
    const __m128i wants2 = _mm_set1_epi8(static_cast<char>(literal_second ? (second | bit2) : 0));
    if (literal_second) {
        for (; s + 17 <= text.size(); s += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + s));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + s + 1));
            uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bits), wants), _mm_cmpeq_epi8(_mm_or_si128(w, bits2), wants2))));
            for (; mask != 0; mask &= mask - 1)
                if (attempt_at(pattern, text, s + static_cast<size_t>(__builtin_ctz(mask)))) return true;
        }
    }
    for (; s + 16 <= text.size(); s += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + s));
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, bits), wants)));
        for (; mask != 0; mask &= mask - 1)
            if (attempt_at(pattern, text, s + static_cast<size_t>(__builtin_ctz(mask)))) return true;
    }
#endif
    for (; s < text.size(); ++s)
        if ((t[s] | bit) == want && attempt_at(pattern, text, s)) return true;
    return false;
}

}  // namespace delvix::expr

#include "search/literal_finder.h"

#include <cstring>

#include "expr/wild_match.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace delvix::search {

namespace {

// Rough frequency of bytes in text: letters by their English frequency, blanks and
// punctuation common, everything else rare. The rarer the probes, the fewer hits.
int byte_rank(unsigned char c) {
    static const char by_frequency[] = "ETAOINSRHLDCUMFPGWYBVKXJQZ";
    if (c == ' ') return 1000;
    if (c >= 'A' && c <= 'Z') {
        const char* at = std::strchr(by_frequency, c);
        return 200 - static_cast<int>(at - by_frequency) * 6;
    }
    if (c >= '0' && c <= '9') return 60;
    if (c == '.' || c == ',' || c == '-' || c == '\'' || c == '"' || c == '(' || c == ')') return 80;
    if (c >= 0x80) return 20;
    return 30;
}

bool is_letter(unsigned char c) { return c >= 'A' && c <= 'Z'; }

bool matches_at(const LiteralFinder& f, const unsigned char* data, size_t at) {
    const std::string& lit = f.literal;
    for (size_t j = 0; j < lit.size(); ++j)
        if (expr::fold(data[at + j]) != static_cast<unsigned char>(lit[j])) return false;
    return true;
}

}  // namespace

LiteralFinder make_literal_finder(std::string_view literal) {
    LiteralFinder f;
    f.literal.assign(literal);
    size_t best = 0, second = 0;
    for (size_t i = 1; i < literal.size(); ++i)
        if (byte_rank(literal[i]) < byte_rank(literal[best])) best = i;
    second = best;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (i == best) continue;
        if (second == best || byte_rank(literal[i]) < byte_rank(literal[second])) second = i;
    }
    f.first_offset = std::min(best, second);
    f.second_offset = std::max(best, second);
    return f;
}

size_t find_literal(const LiteralFinder& f, const unsigned char* data, size_t size, size_t from) {
    const size_t len = f.literal.size();
    if (len == 0 || size < len) return size;
    const size_t last_start = size - len;  // the last position where the literal fits
    const unsigned char b1 = f.literal[f.first_offset];
    const unsigned char b2 = f.literal[f.second_offset];
    size_t i = from;
#if defined(__SSE2__)
    // For a letter, OR-ing 20h makes both cases equal and no other byte equal to them.
    const __m128i lower1 = _mm_set1_epi8(static_cast<char>(is_letter(b1) ? 0x20 : 0));
    const __m128i lower2 = _mm_set1_epi8(static_cast<char>(is_letter(b2) ? 0x20 : 0));
    const __m128i want1 = _mm_set1_epi8(static_cast<char>(is_letter(b1) ? (b1 | 0x20) : b1));
    const __m128i want2 = _mm_set1_epi8(static_cast<char>(is_letter(b2) ? (b2 | 0x20) : b2));
    while (i + 16 <= last_start + 1) {
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + f.first_offset));
        __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + f.second_offset));
        __m128i e1 = _mm_cmpeq_epi8(_mm_or_si128(v1, lower1), want1);
        __m128i e2 = _mm_cmpeq_epi8(_mm_or_si128(v2, lower2), want2);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(e1, e2)));
        while (mask != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (matches_at(f, data, at)) return at;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    for (; i <= last_start; ++i)
        if (expr::fold(data[i + f.first_offset]) == b1 && matches_at(f, data, i)) return i;
    return size;
}

}  // namespace delvix::search

/*
 * Finds the lowest offset at which one of a set of folded literals occurs in a byte buffer, or
 * returns size when there is none. Each literal is reduced to two probe bytes that are rare in
 * text; vector kernels test both probes at many positions at once, and matches_at then compares
 * the whole literal at each candidate. find_in chooses the code by the level in use, and a stretch
 * too short for one round passes from AVX2 to SSE2 to the plain loop, so each level gives the same
 * answer.
 */
#include "search/literal_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "expr/wild_match.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define DELVIX_X86_SIMD 1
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
        // The table holds all 26 letters, so the lookup always succeeds. Each place costs 6: E
        // gives 200, Q at index 24 gives 200 - 144 = 56, and Z gives 50, below a digit's 60.
        return 200 - static_cast<int>(at - by_frequency) * 6;
    }
    if (c >= '0' && c <= '9') return 60;
    if (c == '.' || c == ',' || c == '-' || c == '\'' || c == '"' || c == '(' || c == ')') return 80;
    if (c >= 0x80) return 20;
    return 30;
}

bool is_letter(unsigned char c) { return c >= 'A' && c <= 'Z'; }

inline bool matches_at(const LiteralFinder& f, const unsigned char* data, size_t size, size_t at) {
    const std::string& lit = f.literal;
    // The offset must not exceed size, or the subtraction would wrap. An empty literal never
    // matches, so a hit always lies below size and size can stand for no hit.
    if (lit.empty() || lit.size() > size - at) return false;
    // Only the data is folded; the literal is compared as it stands, so it must have been folded
    // before the finder was made.
    for (size_t j = 0; j < lit.size(); ++j)
        if (expr::fold(data[at + j]) != static_cast<unsigned char>(lit[j])) return false;
    return true;
}

// The literals of one search, as the kernels take them.
struct Span {
    const LiteralFinder* finders;
    size_t count;
    // The largest second_offset among the finders, which is how far beyond a position a probe may
    // start to read.
    size_t reach;
};

inline bool any_matches_at(const Span& s, const unsigned char* data, size_t size, size_t at) {
    for (size_t k = 0; k < s.count; ++k)
        if (matches_at(s.finders[k], data, size, at)) return true;
    return false;
}

size_t find_scalar(const Span& s, const unsigned char* data, size_t size, size_t from) {
    for (size_t at = from; at < size; ++at)
        if (any_matches_at(s, data, size, at)) return at;
    return size;
}

#if DELVIX_X86_SIMD

// For a letter, OR-ing 20h makes both cases equal and no other byte equal to them, so
// (byte | case_bit) == want holds for every byte that folds to the probe byte.
//
// The kernels below take a fixed number of literals K, so that the probe constants stay
// in registers, and look at STEPS vectors per round; K == 0 takes any number, reading
// the constants as it goes. Each returns the first hit, or size once fewer than a round
// of loads fit; *stop tells where the caller goes on.

inline __m128i probe16(const unsigned char* at, const LiteralFinder& f, __m128i bit1, __m128i want1,
                       __m128i bit2, __m128i want2) {
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + f.first_offset));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + f.second_offset));
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v1, bit1), want1), _mm_cmpeq_epi8(_mm_or_si128(v2, bit2), want2));
}

template <size_t K, size_t STEPS>
size_t kernel_sse2(const Span& s, const unsigned char* data, size_t size, size_t i, size_t* stop) {
    // An array cannot have zero elements, so K == 0 gets one slot that is never filled or read.
    constexpr size_t SLOTS = K == 0 ? 1 : K;
    __m128i bit1[SLOTS], want1[SLOTS], bit2[SLOTS], want2[SLOTS];
    for (size_t k = 0; k < K; ++k) {
        const LiteralFinder& f = s.finders[k];
        bit1[k] = _mm_set1_epi8(static_cast<char>(f.case_bit1));
        want1[k] = _mm_set1_epi8(static_cast<char>(f.want1));
        bit2[k] = _mm_set1_epi8(static_cast<char>(f.case_bit2));
        want2[k] = _mm_set1_epi8(static_cast<char>(f.want2));
    }
    const size_t count = K == 0 ? s.count : K;
    constexpr size_t ROUND = 16 * STEPS;
    // The last load of a round ends at most at i + reach + ROUND, so this bound keeps the probes
    // of every literal inside the buffer.
    for (; i + s.reach + ROUND <= size; i += ROUND) {
        uint64_t mask = 0;
        for (size_t u = 0; u < STEPS; ++u) {
            __m128i any = _mm_setzero_si128();
            for (size_t k = 0; k < count; ++k) {
                const LiteralFinder& f = s.finders[k];
                if constexpr (K == 0)
                    any = _mm_or_si128(any, probe16(data + i + 16 * u, f, _mm_set1_epi8(static_cast<char>(f.case_bit1)),
                                                    _mm_set1_epi8(static_cast<char>(f.want1)),
                                                    _mm_set1_epi8(static_cast<char>(f.case_bit2)),
                                                    _mm_set1_epi8(static_cast<char>(f.want2))));
                else
                    any = _mm_or_si128(any, probe16(data + i + 16 * u, f, bit1[k], want1[k], bit2[k], want2[k]));
            }
            // Each vector fills its own 16 bits, so bit n of the mask stands for position i + n
            // whatever the number of steps.
            mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(any))) << (16 * u);
        }
        // Candidates are taken from the lowest bit up, which makes the first confirmed one the
        // first hit. The mask does not say which literal's probes agreed, so each candidate is
        // compared with all of them.
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
            if (any_matches_at(s, data, size, at)) return at;
        }
    }
    *stop = i;
    // All positions before i are ruled out by now, so the caller can resume there without
    // searching anything twice. On a hit, stop is left untouched.
    return size;
}

size_t find_sse2(const Span& s, const unsigned char* data, size_t size, size_t from) {
    size_t stop = from;
    size_t at;
    switch (s.count) {
        case 1: at = kernel_sse2<1, 2>(s, data, size, from, &stop); break;
        case 2: at = kernel_sse2<2, 2>(s, data, size, from, &stop); break;
        case 3: at = kernel_sse2<3, 1>(s, data, size, from, &stop); break;
        // Four literals or more come here; find_in has already turned away a count of zero.
        default: at = kernel_sse2<0, 1>(s, data, size, from, &stop); break;
    }
    return at < size ? at : find_scalar(s, data, size, stop);
}

// The target attribute allows AVX2 instructions here while the rest of the file is built for the
// baseline. Such functions may run only after the processor has been found to support them.
__attribute__((target("avx2"))) inline __m256i probe32(const unsigned char* at, const LiteralFinder& f,
                                                        __m256i bit1, __m256i want1, __m256i bit2,
                                                        __m256i want2) {
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.first_offset));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.second_offset));
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v1, bit1), want1),
                            _mm256_cmpeq_epi8(_mm256_or_si256(v2, bit2), want2));
}

template <size_t K, size_t STEPS>
__attribute__((target("avx2"))) size_t kernel_avx2(const Span& s, const unsigned char* data, size_t size,
                                                    size_t i, size_t* stop) {
    constexpr size_t SLOTS = K == 0 ? 1 : K;
    __m256i bit1[SLOTS], want1[SLOTS], bit2[SLOTS], want2[SLOTS];
    for (size_t k = 0; k < K; ++k) {
        const LiteralFinder& f = s.finders[k];
        bit1[k] = _mm256_set1_epi8(static_cast<char>(f.case_bit1));
        want1[k] = _mm256_set1_epi8(static_cast<char>(f.want1));
        bit2[k] = _mm256_set1_epi8(static_cast<char>(f.case_bit2));
        want2[k] = _mm256_set1_epi8(static_cast<char>(f.want2));
    }
    const size_t count = K == 0 ? s.count : K;
    constexpr size_t ROUND = 32 * STEPS;
    for (; i + s.reach + ROUND <= size; i += ROUND) {
        __m256i any[STEPS];
        __m256i all = _mm256_setzero_si256();
        for (size_t u = 0; u < STEPS; ++u) {
            any[u] = _mm256_setzero_si256();
            for (size_t k = 0; k < count; ++k) {
                const LiteralFinder& f = s.finders[k];
                if constexpr (K == 0)
                    any[u] = _mm256_or_si256(
                        any[u], probe32(data + i + 32 * u, f, _mm256_set1_epi8(static_cast<char>(f.case_bit1)),
                                        _mm256_set1_epi8(static_cast<char>(f.want1)),
                                        _mm256_set1_epi8(static_cast<char>(f.case_bit2)),
                                        _mm256_set1_epi8(static_cast<char>(f.want2))));
                else
                    any[u] = _mm256_or_si256(any[u], probe32(data + i + 32 * u, f, bit1[k], want1[k], bit2[k], want2[k]));
            }
            all = _mm256_or_si256(all, any[u]);
        }
        // A round without candidates is left after one test, before any mask is built.
        if (_mm256_testz_si256(all, all)) continue;
        uint64_t mask = 0;
        // Two steps fill all 64 bits, so a third would not fit. The cast to uint32_t comes first
        // because movemask returns a signed int, and a set top bit would otherwise spread over the
        // upper half.
        for (size_t u = 0; u < STEPS; ++u)
            mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(any[u]))) << (32 * u);
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
            if (any_matches_at(s, data, size, at)) return at;
        }
    }
    *stop = i;
    return size;
}

__attribute__((target("avx2"))) size_t find_avx2(const Span& s, const unsigned char* data, size_t size,
                                                  size_t from) {
    // With one literal, reach 3 and size 100 from 0, AVX2 covers 0 to 63 and stops at 64, since 64
    // + 3 + 64 exceeds 100. SSE2 then takes 64 to 95, and the plain loop the last four positions.
    size_t stop = from;
    size_t at;
    switch (s.count) {
        case 1: at = kernel_avx2<1, 2>(s, data, size, from, &stop); break;
        case 2: at = kernel_avx2<2, 2>(s, data, size, from, &stop); break;
        case 3: at = kernel_avx2<3, 2>(s, data, size, from, &stop); break;
        default: at = kernel_avx2<0, 1>(s, data, size, from, &stop); break;
    }
    // The last stretch, shorter than one round, goes to the narrower code.
    return at < size ? at : find_sse2(s, data, size, stop);
}

#endif

SimdLevel detect_simd_level() {
#if DELVIX_X86_SIMD
    // This runs during static initialisation, when the processor data behind
    // __builtin_cpu_supports may not be set up yet.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
    // No test is needed: this branch is compiled only when the whole build already assumes SSE2.
    return SimdLevel::sse2;
#else
    return SimdLevel::none;
#endif
}

const SimdLevel detected_level = detect_simd_level();
// Initialised after detected_level, which must stay declared above it. It is a plain variable
// shared by all searches, so change it before other threads start searching.
SimdLevel level_in_use = detected_level;

size_t find_in(const Span& s, const unsigned char* data, size_t size, size_t from) {
    // Besides answering an empty group or range at once, this guarantees that the code below
    // starts with from < size.
    if (s.count == 0 || from >= size) return size;
#if DELVIX_X86_SIMD
    if (level_in_use == SimdLevel::avx2) return find_avx2(s, data, size, from);
    if (level_in_use == SimdLevel::sse2) return find_sse2(s, data, size, from);
#endif
    return find_scalar(s, data, size, from);
}

}  // namespace

LiteralFinder make_literal_finder(std::string_view literal) {
    LiteralFinder f;
    f.literal.assign(literal);
    // An empty literal has no byte to probe, so the finder is returned without probes being
    // chosen.
    if (literal.empty()) return f;
    size_t best = 0, second = 0;
    for (size_t i = 1; i < literal.size(); ++i)
        if (byte_rank(literal[i]) < byte_rank(literal[best])) best = i;
    // With a single byte, second stays equal to best and both probes test that same byte.
    second = best;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (i == best) continue;
        // The first index other than best is taken whatever its rank, and later ones only if
        // rarer. For "THE QUICK", Q (56) at offset 4 is best and K (74) at offset 8 is second.
        if (second == best || byte_rank(literal[i]) < byte_rank(literal[second])) second = i;
    }
    // The order matters because the larger offset alone decides how far the loads reach.
    f.first_offset = std::min(best, second);
    f.second_offset = std::max(best, second);
    const unsigned char b1 = static_cast<unsigned char>(literal[f.first_offset]);
    const unsigned char b2 = static_cast<unsigned char>(literal[f.second_offset]);
    // A letter Q (51h) gets the bit 20h and the wanted value 71h, which both Q and q produce.
    // Other bytes get no bit and must match exactly.
    f.case_bit1 = is_letter(b1) ? 0x20 : 0;
    f.case_bit2 = is_letter(b2) ? 0x20 : 0;
    f.want1 = b1 | f.case_bit1;
    f.want2 = b2 | f.case_bit2;
    return f;
}

LiteralGroup make_literal_group(const std::vector<std::string>& literals) {
    LiteralGroup group;
    for (const std::string& lit : literals) {
        group.finders.push_back(make_literal_finder(lit));
        // One shared reach lets the kernels use a single loop bound for all finders, at the cost
        // of handing over to narrower code a little earlier for the shorter ones.
        group.reach = std::max(group.reach, group.finders.back().second_offset);
    }
    return group;
}

size_t find_literal(const LiteralFinder& finder, const unsigned char* data, size_t size, size_t from) {
    return find_in(Span{&finder, 1, finder.second_offset}, data, size, from);
}

size_t find_any_literal(const LiteralGroup& group, const unsigned char* data, size_t size, size_t from) {
    // The span only points into the group, which must stay unchanged while the search runs.
    return find_in(Span{group.finders.data(), group.finders.size(), group.reach}, data, size, from);
}

SimdLevel best_simd_level() { return detected_level; }

SimdLevel simd_level() { return level_in_use; }

// Asking for more than the processor has gives the detected level instead. The comparison relies
// on the enumerators being ordered from none through sse2 to avx2.
void set_simd_level(SimdLevel level) { level_in_use = std::min(level, detected_level); }

}  // namespace delvix::search

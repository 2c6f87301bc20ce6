#include "expr/literal_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "expr/wild_match.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define DELVIX_X86_SIMD 1
#endif

namespace delvix::expr {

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

inline bool matches_at(const LiteralFinder& f, const unsigned char* data, size_t size, size_t at) {
    const std::string& lit = f.literal;
    if (lit.empty() || lit.size() > size - at) return false;
    for (size_t j = 0; j < lit.size(); ++j)
        if (fold(data[at + j]) != static_cast<unsigned char>(lit[j])) return false;
    return true;
}

// The literals of one search, as the kernels take them.
struct Span {
    const LiteralFinder* finders;
    size_t count;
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
// in registers, test PROBES of each literal's probe bytes (2 or 3), and look at STEPS
// vectors per round; K == 0 takes any number, keeping the constants of up to STORED
// literals on the stack and making the rest as it goes. A third probe pays off where a
// literal is searched alone or in two; with more, the extra loads cost more than the
// false hits they save. Each returns the first hit, or size once fewer than a round of
// loads fit; *stop tells where the caller goes on.

constexpr size_t STORED = 16;

struct ProbeSet16 {
    __m128i bit[3], want[3];
};

inline ProbeSet16 probes16(const LiteralFinder& f) {
    return {{_mm_set1_epi8(static_cast<char>(f.case_bit1)), _mm_set1_epi8(static_cast<char>(f.case_bit2)),
             _mm_set1_epi8(static_cast<char>(f.case_bit3))},
            {_mm_set1_epi8(static_cast<char>(f.want1)), _mm_set1_epi8(static_cast<char>(f.want2)),
             _mm_set1_epi8(static_cast<char>(f.want3))}};
}

template <size_t PROBES>
inline __m128i probe16(const unsigned char* at, const LiteralFinder& f, const ProbeSet16& p) {
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + f.first_offset));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + f.second_offset));
    __m128i m = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v1, p.bit[0]), p.want[0]),
                              _mm_cmpeq_epi8(_mm_or_si128(v2, p.bit[1]), p.want[1]));
    if constexpr (PROBES == 3) {
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + f.third_offset));
        m = _mm_and_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v3, p.bit[2]), p.want[2]));
    }
    return m;
}

template <size_t K, size_t STEPS, size_t PROBES>
size_t kernel_sse2(const Span& s, const unsigned char* data, size_t size, size_t i, size_t* stop) {
    ProbeSet16 probes[K == 0 ? STORED : K];
    const size_t count = K == 0 ? s.count : K;
    const bool stored = K != 0 || count <= STORED;
    for (size_t k = 0; stored && k < count; ++k) probes[k] = probes16(s.finders[k]);
    constexpr size_t ROUND = 16 * STEPS;
    for (; i + s.reach + ROUND <= size; i += ROUND) {
        uint64_t mask = 0;
        for (size_t u = 0; u < STEPS; ++u) {
            __m128i any = _mm_setzero_si128();
            for (size_t k = 0; k < count; ++k) {
                const LiteralFinder& f = s.finders[k];
                any = _mm_or_si128(any, probe16<PROBES>(data + i + 16 * u, f, stored ? probes[k] : probes16(f)));
            }
            mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(any))) << (16 * u);
        }
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
            if (any_matches_at(s, data, size, at)) return at;
        }
    }
    *stop = i;
    return size;
}

size_t find_sse2(const Span& s, const unsigned char* data, size_t size, size_t from) {
    size_t stop = from;
    size_t at;
    switch (s.count) {
        case 1:
            at = s.finders[0].third_pays ? kernel_sse2<1, 2, 3>(s, data, size, from, &stop)
                                         : kernel_sse2<1, 2, 2>(s, data, size, from, &stop);
            break;
        case 2: at = kernel_sse2<2, 2, 3>(s, data, size, from, &stop); break;
        case 3: at = kernel_sse2<3, 1, 2>(s, data, size, from, &stop); break;
        case 4: at = kernel_sse2<4, 1, 2>(s, data, size, from, &stop); break;
        default: at = kernel_sse2<0, 1, 2>(s, data, size, from, &stop); break;
    }
    return at < size ? at : find_scalar(s, data, size, stop);
}

struct ProbeSet32 {
    __m256i bit[3], want[3];
};

__attribute__((target("avx2"))) inline ProbeSet32 probes32(const LiteralFinder& f) {
    return {{_mm256_set1_epi8(static_cast<char>(f.case_bit1)), _mm256_set1_epi8(static_cast<char>(f.case_bit2)),
             _mm256_set1_epi8(static_cast<char>(f.case_bit3))},
            {_mm256_set1_epi8(static_cast<char>(f.want1)), _mm256_set1_epi8(static_cast<char>(f.want2)),
             _mm256_set1_epi8(static_cast<char>(f.want3))}};
}

template <size_t PROBES>
__attribute__((target("avx2"))) inline __m256i probe32(const unsigned char* at, const LiteralFinder& f,
                                                        const ProbeSet32& p) {
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.first_offset));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.second_offset));
    __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v1, p.bit[0]), p.want[0]),
                                 _mm256_cmpeq_epi8(_mm256_or_si256(v2, p.bit[1]), p.want[1]));
    if constexpr (PROBES == 3) {
        const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.third_offset));
        m = _mm256_and_si256(m, _mm256_cmpeq_epi8(_mm256_or_si256(v3, p.bit[2]), p.want[2]));
    }
    return m;
}

template <size_t K, size_t STEPS, size_t PROBES>
__attribute__((target("avx2"))) size_t kernel_avx2(const Span& s, const unsigned char* data, size_t size,
                                                    size_t i, size_t* stop) {
    ProbeSet32 probes[K == 0 ? STORED : K];
    const size_t count = K == 0 ? s.count : K;
    const bool stored = K != 0 || count <= STORED;
    for (size_t k = 0; stored && k < count; ++k) probes[k] = probes32(s.finders[k]);
    constexpr size_t ROUND = 32 * STEPS;
    for (; i + s.reach + ROUND <= size; i += ROUND) {
        __m256i any[STEPS];
        __m256i all = _mm256_setzero_si256();
        for (size_t u = 0; u < STEPS; ++u) {
            any[u] = _mm256_setzero_si256();
            for (size_t k = 0; k < count; ++k) {
                const LiteralFinder& f = s.finders[k];
                any[u] = _mm256_or_si256(any[u], probe32<PROBES>(data + i + 32 * u, f, stored ? probes[k] : probes32(f)));
            }
            all = _mm256_or_si256(all, any[u]);
        }
        if (_mm256_testz_si256(all, all)) continue;
        uint64_t mask = 0;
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
    size_t stop = from;
    size_t at;
    switch (s.count) {
        case 1:
            at = s.finders[0].third_pays ? kernel_avx2<1, 2, 3>(s, data, size, from, &stop)
                                         : kernel_avx2<1, 2, 2>(s, data, size, from, &stop);
            break;
        case 2: at = kernel_avx2<2, 2, 3>(s, data, size, from, &stop); break;
        case 3: at = kernel_avx2<3, 2, 2>(s, data, size, from, &stop); break;
        case 4: at = kernel_avx2<4, 1, 2>(s, data, size, from, &stop); break;
        default: at = kernel_avx2<0, 1, 2>(s, data, size, from, &stop); break;
    }
    // The last stretch, shorter than one round, goes to the narrower code.
    return at < size ? at : find_sse2(s, data, size, stop);
}

#endif

SimdLevel detect_simd_level() {
#if DELVIX_X86_SIMD
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
    return SimdLevel::sse2;
#else
    return SimdLevel::none;
#endif
}

const SimdLevel detected_level = detect_simd_level();
SimdLevel level_in_use = detected_level;

size_t find_in(const Span& s, const unsigned char* data, size_t size, size_t from) {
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
    if (literal.empty()) return f;
    size_t best = 0, second = 0;
    for (size_t i = 1; i < literal.size(); ++i)
        if (byte_rank(literal[i]) < byte_rank(literal[best])) best = i;
    second = best;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (i == best) continue;
        if (second == best || byte_rank(literal[i]) < byte_rank(literal[second])) second = i;
    }
    size_t third = second;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (i == best || i == second) continue;
        if (third == second || byte_rank(literal[i]) < byte_rank(literal[third])) third = i;
    }
    f.first_offset = std::min(best, second);
    f.second_offset = std::max(best, second);
    f.third_offset = third;
    // Two rare probes (such as K and V, or any pair with Z or Q) leave few false hits;
    // a third would only add its loads.
    f.third_pays = third != second && byte_rank(literal[best]) + byte_rank(literal[second]) > 180;
    auto probe = [&](size_t offset, unsigned char& case_bit, unsigned char& want) {
        const unsigned char b = static_cast<unsigned char>(literal[offset]);
        case_bit = is_letter(b) ? 0x20 : 0;
        want = b | case_bit;
    };
    probe(f.first_offset, f.case_bit1, f.want1);
    probe(f.second_offset, f.case_bit2, f.want2);
    probe(f.third_offset, f.case_bit3, f.want3);
    return f;
}

LiteralGroup make_literal_group(const std::vector<std::string>& literals) {
    LiteralGroup group;
    for (const std::string& lit : literals) {
        group.finders.push_back(make_literal_finder(lit));
        const LiteralFinder& f = group.finders.back();
        group.reach = std::max({group.reach, f.second_offset, f.third_offset});
    }
    return group;
}

size_t find_literal(const LiteralFinder& finder, const unsigned char* data, size_t size, size_t from) {
    return find_in(Span{&finder, 1, std::max(finder.second_offset, finder.third_offset)}, data, size, from);
}

size_t find_any_literal(const LiteralGroup& group, const unsigned char* data, size_t size, size_t from) {
    return find_in(Span{group.finders.data(), group.finders.size(), group.reach}, data, size, from);
}

SimdLevel best_simd_level() { return detected_level; }

void set_simd_level(SimdLevel level) { level_in_use = std::min(level, detected_level); }

}  // namespace delvix::expr

#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

#include "decode/packed_input.h"

namespace delvix::decode {

// Bit readers over a member's packed bytes, in the two orders the formats use. Past the
// end of the packed data they read zero bits and count them, so a decoder never reads
// out of bounds; it asks exhausted() to tell a stream that ran past its end (damage) from
// one that ended inside its last byte.

// Least significant bit first (deflate, implode, shrink, reduce, ARC LZW, squeeze).
struct LsbBitReader {
    PackedInput* in = nullptr;
    uint64_t bits = 0;     // the next `count` bits, the next one in bit 0
    int count = 0;
    uint64_t padding = 0;  // zero bytes fed after the end of the packed data
};

inline void start_bits(LsbBitReader& r, PackedInput& in) { r = LsbBitReader{&in, 0, 0, 0}; }

inline void fill(LsbBitReader& r) {
    while (r.count <= 56) {
        int b = next_byte(*r.in);
        if (b < 0) {
            b = 0;
            ++r.padding;
        }
        r.bits |= static_cast<uint64_t>(b) << r.count;
        r.count += 8;
    }
}

// The next n bits (n <= 32) without taking them.
inline uint32_t peek_bits(LsbBitReader& r, int n) {
    if (r.count < n) fill(r);
    return static_cast<uint32_t>(r.bits & ((uint64_t{1} << n) - 1));
}

inline void drop_bits(LsbBitReader& r, int n) {
    r.bits >>= n;
    r.count -= n;
}

inline uint32_t get_bits(LsbBitReader& r, int n) {
    uint32_t v = peek_bits(r, n);
    drop_bits(r, n);
    return v;
}

// Drops the bits up to the next byte boundary.
inline void align_to_byte(LsbBitReader& r) { drop_bits(r, r.count % 8); }

// True once a bit past the end of the packed data has been taken.
inline bool exhausted(const LsbBitReader& r) { return r.padding * 8 > static_cast<uint64_t>(r.count); }

// Most significant bit first (LZH, ARJ, old ARC crunch).
struct MsbBitReader {
    PackedInput* in = nullptr;
    uint64_t bits = 0;     // the next `count` bits, the next one in bit 63
    int count = 0;
    uint64_t padding = 0;
};

inline void start_bits(MsbBitReader& r, PackedInput& in) { r = MsbBitReader{&in, 0, 0, 0}; }

inline void fill(MsbBitReader& r) {
    PackedInput& in = *r.in;
    if (in.end - in.pos >= 8) {
        // As many whole bytes as the word has room for, in one load.
        uint64_t word;
        std::memcpy(&word, in.pos, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        const int taken = (64 - r.count) >> 3;
        if (taken < 8) word &= ~(~uint64_t{0} >> (8 * taken));
        r.bits |= word >> r.count;
        in.pos += taken;
        r.count += 8 * taken;
        return;
    }
    while (r.count <= 56) {
        int b = next_byte(*r.in);
        if (b < 0) {
            b = 0;
            ++r.padding;
        }
        r.bits |= static_cast<uint64_t>(b) << (56 - r.count);
        r.count += 8;
    }
}

inline uint32_t peek_bits(MsbBitReader& r, int n) {
    if (r.count < n) fill(r);
    return n == 0 ? 0 : static_cast<uint32_t>(r.bits >> (64 - n));
}

inline void drop_bits(MsbBitReader& r, int n) {
    r.bits <<= n;
    r.count -= n;
}

inline uint32_t get_bits(MsbBitReader& r, int n) {
    uint32_t v = peek_bits(r, n);
    drop_bits(r, n);
    return v;
}

inline bool exhausted(const MsbBitReader& r) { return r.padding * 8 > static_cast<uint64_t>(r.count); }

}  // namespace delvix::decode

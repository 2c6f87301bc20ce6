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

// Tops bits/count (a reader's buffer, or a decoder's copy of it held in locals) up to 56
// bits or more: eight bytes in one load while the packed block has them, else a byte at a
// time (zeros, counted, past the end). The bits above the count may then hold the start
// of the next byte; every later load puts the same bits there, so the OR stays right.
inline void refill_lsb(LsbBitReader& r, uint64_t& bits, int& count) {
    PackedInput& in = *r.in;
    if (in.end - in.pos >= 8) {
        uint64_t word;
        std::memcpy(&word, in.pos, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        bits |= word << count;
        in.pos += (63 - count) >> 3;
        count |= 56;
        return;
    }
    while (count <= 56) {
        int b = next_byte(in);
        if (b < 0) {
            b = 0;
            ++r.padding;
        }
        bits |= static_cast<uint64_t>(b) << count;
        count += 8;
    }
}

inline void fill(LsbBitReader& r) { refill_lsb(r, r.bits, r.count); }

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

// As refill_lsb, most significant bit first; the bits below the count stay zero.
inline void refill_msb(MsbBitReader& r, uint64_t& bits, int& count) {
    PackedInput& in = *r.in;
    if (in.end - in.pos >= 8) {
        // As many whole bytes as the word has room for, in one load.
        uint64_t word;
        std::memcpy(&word, in.pos, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        const int taken = (64 - count) >> 3;
        if (taken < 8) word &= ~(~uint64_t{0} >> (8 * taken));
        bits |= word >> count;
        in.pos += taken;
        count += 8 * taken;
        return;
    }
    while (count <= 56) {
        int b = next_byte(in);
        if (b < 0) {
            b = 0;
            ++r.padding;
        }
        bits |= static_cast<uint64_t>(b) << (56 - count);
        count += 8;
    }
}

inline void fill(MsbBitReader& r) { refill_msb(r, r.bits, r.count); }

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

// Packed bytes not yet taken, once a stream has ended: those the reader holds whole (the
// bits left of the last byte it took are that byte's padding) and those still in the input.
template <class Reader>
uint64_t packed_bytes_left(const Reader& r) {
    const int64_t held = static_cast<int64_t>(r.count) - static_cast<int64_t>(r.padding * 8);
    return (held > 0 ? static_cast<uint64_t>(held) / 8 : 0) + packed_bytes_left(*r.in);
}

}  // namespace delvix::decode

#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/bit_reader.h"

namespace delvix::decode {

inline constexpr int MAX_CODE_BITS = 24;

// A prefix-code decoding table: one look-up of root_bits, and for longer codes a second
// look-up in a sub-table. Built once per code; decoding a symbol costs one or two reads.
struct HuffmanTable {
    // An entry: bits 0-4 the code's length (0: no code has these bits), bit 5 set for a
    // link to a sub-table (then bits 0-4 are the sub-table's bits), bits 8-31 the symbol or
    // the sub-table's first entry.
    std::vector<uint32_t> entries;
    int root_bits = 0;
    bool lsb_first = true;
};

// Codes assigned the canonical way (deflate, LZH, ARJ): shorter codes first, and within a
// length in increasing symbol order. lengths[i] == 0 gives symbol i no code. False when the
// lengths over-subscribe the code space or one passes MAX_CODE_BITS; an incomplete code is
// accepted (the unused bit patterns decode as no symbol).
bool build_canonical(HuffmanTable& table, const uint8_t* lengths, size_t count, bool lsb_first,
                     int root_bits = 10);

// Explicit codes: codes[i] holds the lengths[i] bits of symbol i, the first bit read in its
// highest place. False when two codes collide or a length passes MAX_CODE_BITS.
bool build_from_codes(HuffmanTable& table, const uint32_t* codes, const uint8_t* lengths, size_t count,
                      bool lsb_first, int root_bits = 10);

// A table whose every bit pattern gives one symbol with no bits taken (a code of one symbol
// that some formats send with length 0).
void build_single(HuffmanTable& table, unsigned symbol);

inline constexpr uint32_t HUFFMAN_LINK = 0x20;

// The next symbol, or -1 for bits that are no code. The table must match the reader's order.
template <typename Reader>
inline int decode_symbol(const HuffmanTable& table, Reader& r) {
    if (table.root_bits == 0) {
        const uint32_t e = table.entries[0];
        return (e & 31) == 0 && !(e & HUFFMAN_LINK) && e != 0 ? static_cast<int>(e >> 8) : -1;
    }
    uint32_t e = table.entries[peek_bits(r, table.root_bits)];
    if (e & HUFFMAN_LINK) {
        drop_bits(r, table.root_bits);
        const int sub = static_cast<int>(e & 31);
        e = table.entries[(e >> 8) + peek_bits(r, sub)];
    }
    const int length = static_cast<int>(e & 31);
    if (length == 0) return -1;
    drop_bits(r, length);
    return static_cast<int>(e >> 8);
}

// A table for decode_complete of one symbol that takes no bits.
void build_single_complete(HuffmanTable& table, unsigned symbol);

// The next symbol from a table with no empty entry (a complete code, or one made by
// build_single_complete), for the fastest decoders: no check for bits that are no code.
template <typename Reader>
inline unsigned decode_complete(const uint32_t* entries, int root_bits, Reader& r) {
    uint32_t e = entries[peek_bits(r, root_bits)];
    if (e & HUFFMAN_LINK) {
        drop_bits(r, root_bits);
        e = entries[(e >> 8) + peek_bits(r, static_cast<int>(e & 31))];
    }
    drop_bits(r, static_cast<int>(e & 31));
    return e >> 8;
}

}  // namespace delvix::decode

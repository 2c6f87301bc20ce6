#include "decode/huffman.h"

#include <algorithm>

namespace delvix::decode {

namespace {

uint32_t reverse_bits(uint32_t v, int n) {
    uint32_t out = 0;
    for (int i = 0; i < n; ++i) {
        out = (out << 1) | (v & 1);
        v >>= 1;
    }
    return out;
}

// Fills the slots of one code inside a (sub-)table of `bits` bits: the code's own `length`
// bits, then every value of the bits after it.
bool place(std::vector<uint32_t>& entries, size_t base, int bits, uint32_t code, int length, uint32_t value,
           bool lsb_first) {
    const uint32_t spread = uint32_t{1} << (bits - length);
    for (uint32_t k = 0; k < spread; ++k) {
        size_t index = lsb_first ? (reverse_bits(code, length) | (k << length)) : ((code << (bits - length)) | k);
        uint32_t& slot = entries[base + index];
        if (slot != 0) return false;
        slot = value;
    }
    return true;
}

}  // namespace

void build_single(HuffmanTable& table, unsigned symbol) {
    table.root_bits = 0;
    table.entries.assign(1, static_cast<uint32_t>(symbol) << 8 | 0x40);  // bit 6 tells it from an empty table
}

void build_single_complete(HuffmanTable& table, unsigned symbol) {
    table.root_bits = 1;
    table.entries.assign(2, static_cast<uint32_t>(symbol) << 8);  // a length of no bits
}

bool build_from_codes(HuffmanTable& table, const uint32_t* codes, const uint8_t* lengths, size_t count,
                      bool lsb_first, int root_bits) {
    int max_length = 0;
    for (size_t i = 0; i < count; ++i) {
        if (lengths[i] > MAX_CODE_BITS) return false;
        max_length = std::max<int>(max_length, lengths[i]);
    }
    table.lsb_first = lsb_first;
    table.root_bits = std::max(1, std::min(root_bits, max_length));
    const int root = table.root_bits;
    table.entries.assign(size_t{1} << root, 0);
    if (max_length == 0) return true;
    const int sub_bits = max_length - root;
    for (size_t i = 0; i < count; ++i) {
        const int length = lengths[i];
        if (length == 0) continue;
        const uint32_t code = codes[i] & ((uint32_t{1} << length) - 1);
        const uint32_t value = static_cast<uint32_t>(i) << 8 | static_cast<uint32_t>(length);
        if (length <= root) {
            if (!place(table.entries, 0, root, code, length, value, lsb_first)) return false;
            continue;
        }
        // The first root bits pick the sub-table; the rest of the code is placed inside it.
        const int rest = length - root;
        const uint32_t head = code >> rest;
        const size_t root_index = lsb_first ? reverse_bits(head, root) : head;
        const uint32_t link = table.entries[root_index];
        if (link == 0) {
            // No reference into entries across the resize: it may move them.
            table.entries[root_index] =
                static_cast<uint32_t>(table.entries.size()) << 8 | HUFFMAN_LINK | static_cast<uint32_t>(sub_bits);
            table.entries.resize(table.entries.size() + (size_t{1} << sub_bits), 0);
        } else if (!(link & HUFFMAN_LINK)) {
            return false;
        }
        const size_t base = table.entries[root_index] >> 8;
        const uint32_t tail = code & ((uint32_t{1} << rest) - 1);
        const uint32_t sub_value = static_cast<uint32_t>(i) << 8 | static_cast<uint32_t>(rest);
        if (!place(table.entries, base, sub_bits, tail, rest, sub_value, lsb_first)) return false;
    }
    return true;
}

bool build_canonical(HuffmanTable& table, const uint8_t* lengths, size_t count, bool lsb_first, int root_bits) {
    uint32_t length_count[MAX_CODE_BITS + 1] = {};
    for (size_t i = 0; i < count; ++i) {
        if (lengths[i] > MAX_CODE_BITS) return false;
        ++length_count[lengths[i]];
    }
    length_count[0] = 0;
    uint32_t next_code[MAX_CODE_BITS + 2] = {};
    uint64_t code = 0;
    for (int bits = 1; bits <= MAX_CODE_BITS; ++bits) {
        code = (code + length_count[bits - 1]) << 1;
        next_code[bits] = static_cast<uint32_t>(code);
        if (code + length_count[bits] > (uint64_t{1} << bits)) return false;  // over-subscribed
    }
    std::vector<uint32_t> codes(count, 0);
    for (size_t i = 0; i < count; ++i)
        if (lengths[i] != 0) codes[i] = next_code[lengths[i]]++;
    return build_from_codes(table, codes.data(), lengths, count, lsb_first, root_bits);
}

}  // namespace delvix::decode

// PAK's distilled method (ARC header type 11).
//
// The stream, read least significant bit first from its first byte:
//   16 bits  the number of entries of the node table (2 to 628)
//    8 bits  the width of one entry
//   then the entries. Entries 2k and 2k+1 are the two children (bit 0, bit 1) of one
//   node of the literal/length tree; the root is the last pair. An entry below the
//   table's size is the index of a child pair, one at or above it a leaf whose symbol
//   is the entry less the size.
//   then symbols of that tree until the end code: 0-255 a literal, 256 the end,
//   257-314 a match of 3 to 60 bytes, followed by the high bits of its distance in the
//   fixed offset code and then its low bits, as many as the output so far allows.
// PAK writes each tree as an ordinary Huffman tree, so every node is reached once; a
// table that reaches one twice (or loops) is damage.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/huffman.h"
#include "decode/pak_methods.h"

namespace delvix::decode {

namespace {

constexpr unsigned MAX_NODES = 628;      // entries: two for each of the 314 inner nodes of 315 leaves
constexpr int MAX_ENTRY_BITS = 16;
constexpr unsigned END_CODE = 256;
constexpr unsigned FIRST_MATCH = 257;
constexpr unsigned LAST_SYMBOL = 314;    // 256 literals, the end code, 58 match lengths
constexpr unsigned MIN_MATCH = 3;        // bytes, for symbol FIRST_MATCH
constexpr unsigned MAX_MATCH = LAST_SYMBOL - FIRST_MATCH + MIN_MATCH;  // 60 bytes
constexpr size_t WINDOW = 8192;          // bytes
constexpr unsigned char WINDOW_FILL = ' ';  // what a match sees before the first byte
constexpr unsigned OFFSET_SYMBOLS = 64;
constexpr int MAX_LOW_BITS = 7;          // 64 << 7 distances: the whole window
constexpr int MAIN_ROOT_BITS = 10;
constexpr int OFFSET_ROOT_BITS = 8;

// The fixed code of a distance's high bits (symbols 0 to 63): lengths of 3 bits for
// symbol 0, 4 bits for the next 3, then 5, 6, 7 and 8 bits for 8, 12, 24 and 16 symbols.
// Each length uses the code words that a canonical code of these lengths gives it, but
// hands them to its symbols in the order of the words' values as read, first bit lowest,
// not in the canonical order.
void make_offset_code(uint32_t* codes, uint8_t* lengths) {
    constexpr unsigned LENGTH_COUNTS[] = {1, 3, 8, 12, 24, 16};  // 3 to 8 bits
    constexpr int SHORTEST = 3;
    unsigned symbol = 0;
    uint32_t code = 0;
    for (unsigned i = 0; i < std::size(LENGTH_COUNTS); ++i) {
        const int length = SHORTEST + static_cast<int>(i);
        if (i > 0) code <<= 1;
        uint32_t words[OFFSET_SYMBOLS];
        const unsigned count = LENGTH_COUNTS[i];
        for (unsigned k = 0; k < count; ++k) words[k] = code++;
        auto as_read = [length](uint32_t w) {  // the word with its first bit lowest
            uint32_t r = 0;
            for (int b = 0; b < length; ++b) r |= ((w >> (length - 1 - b)) & 1) << b;
            return r;
        };
        std::sort(words, words + count, [&](uint32_t a, uint32_t b) { return as_read(a) < as_read(b); });
        for (unsigned k = 0; k < count; ++k, ++symbol) {
            codes[symbol] = words[k];
            lengths[symbol] = static_cast<uint8_t>(length);
        }
    }
}

// The low bits of a distance: none for the first 4 bytes of output, then one more each
// time the output plus 60 reaches the next power of two, up to 7 from 4,036 bytes on.
int low_bits_for(uint64_t written) {
    const uint64_t n = written + 60;
    int bits = 0;
    while (bits < MAX_LOW_BITS && n >= (uint64_t{64} << bits)) ++bits;
    return bits;
}

struct DistillState {
    LsbBitReader bits;
    PackedInput* in = nullptr;
    unsigned node_count = 0;
    std::vector<uint16_t> nodes;       // the node table as sent
    std::vector<uint16_t> leaf_symbol;  // per entry: the symbol of a leaf entry
    bool walk = false;                  // a code longer than the table builder takes: walk the nodes
    HuffmanTable tree;                  // symbols are entry numbers, mapped through leaf_symbol
    HuffmanTable offsets;
    unsigned char window[WINDOW];
    size_t window_pos = 0;
    uint64_t written = 0;
    bool ended = false;
    std::vector<unsigned char> out;
};

std::string packed_end_error(const DistillState& s) {
    return s.in->short_read ? "the archive file ends inside the member's packed data"
                            : "the packed data ends before the end code";
}

// Turns the node table into one code per leaf entry. False when an entry points past
// the table, or an entry is reached twice (a loop, or a table that is no tree): since
// every entry is passed at most once, this ends after node_count entries whatever the
// table holds.
bool read_tree(DistillState& s, std::string& error) {
    const unsigned n = s.node_count;
    std::vector<uint32_t> codes(n, 0);
    std::vector<uint8_t> lengths(n, 0);
    std::vector<bool> reached(n, false);
    s.leaf_symbol.assign(n, 0);
    struct Pending {
        unsigned pair;  // the entry of the pair's bit-0 child
        uint32_t code;  // the bits that lead to it, the first one highest
        unsigned depth;
    };
    std::vector<Pending> pending{{n - 2, 0, 0}};
    unsigned deepest = 0;
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        if (reached[p.pair] || reached[p.pair + 1]) {
            error = "distilled: the tree table reaches a node twice";
            return false;
        }
        reached[p.pair] = reached[p.pair + 1] = true;
        const unsigned depth = p.depth + 1;
        for (unsigned bit = 0; bit < 2; ++bit) {
            const unsigned entry = p.pair + bit;
            const unsigned value = s.nodes[entry];
            const uint32_t code = p.code << 1 | bit;  // only used when depth <= MAX_CODE_BITS
            if (value >= n) {
                lengths[entry] = static_cast<uint8_t>(std::min(depth, 255u));
                codes[entry] = code;
                s.leaf_symbol[entry] = static_cast<uint16_t>(value - n);
                deepest = std::max(deepest, depth);
            } else if (value + 1 >= n) {
                error = "distilled: a tree node points past the table";
                return false;
            } else {
                pending.push_back({value, code, depth});
            }
        }
    }
    if (deepest > static_cast<unsigned>(MAX_CODE_BITS)) {
        // A Huffman tree this deep needs more than a hundred thousand symbols with
        // counts like Fibonacci numbers; it is walked a bit at a time instead of tabled.
        s.walk = true;
        return true;
    }
    if (!build_from_codes(s.tree, codes.data(), lengths.data(), n, true, MAIN_ROOT_BITS)) {
        error = "distilled: the tree table does not build";  // a tree's codes never collide; defensive
        return false;
    }
    return true;
}

// The next symbol of the literal/length tree, or -1 for bits that reach no leaf.
int next_symbol(DistillState& s) {
    if (!s.walk) {
        const int entry = decode_symbol(s.tree, s.bits);
        return entry < 0 ? -1 : s.leaf_symbol[entry];
    }
    // read_tree checked that every path from the root stays inside the table and ends
    // at a leaf, passing each entry at most once.
    unsigned pair = s.node_count - 2;
    for (unsigned steps = 0; steps <= s.node_count; ++steps) {
        const unsigned value = s.nodes[pair + get_bits(s.bits, 1)];
        if (value >= s.node_count) return static_cast<int>(value - s.node_count);
        pair = value;
    }
    return -1;
}

void put_byte(DistillState& s, unsigned char c) {
    s.window[s.window_pos] = c;
    s.window_pos = (s.window_pos + 1) % WINDOW;
    s.out.push_back(c);
    ++s.written;
}

Step distill_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<DistillState*>(state);
    piece = Piece();
    s.out.clear();
    // A whole match always fits, so no match is ever left half copied between calls.
    while (!s.ended && s.out.size() + MAX_MATCH <= OUTPUT_PIECE) {
        const int symbol = next_symbol(s);
        if (exhausted(s.bits)) {
            error = packed_end_error(s);
            return Step::failed;
        }
        if (symbol < 0) {
            error = "distilled: bits that are no code of the tree";
            return Step::failed;
        }
        const auto sym = static_cast<unsigned>(symbol);
        if (sym < END_CODE) {
            put_byte(s, static_cast<unsigned char>(sym));
            continue;
        }
        if (sym == END_CODE) {
            s.ended = true;
            if (packed_bytes_left(s.bits) == 0) break;
            error = PACKED_DATA_LEFT_OVER;
            return Step::failed;
        }
        if (sym > LAST_SYMBOL) {
            error = "distilled: a tree symbol past the last match length";
            return Step::failed;
        }
        const unsigned length = sym - FIRST_MATCH + MIN_MATCH;
        const int high = decode_symbol(s.offsets, s.bits);
        const int low_bits = low_bits_for(s.written);
        const uint32_t low = get_bits(s.bits, low_bits);
        if (exhausted(s.bits)) {
            error = packed_end_error(s);
            return Step::failed;
        }
        if (high < 0) {
            error = "distilled: bits that are no distance code";  // the fixed code is complete; defensive
            return Step::failed;
        }
        // At most (63 << 7 | 127) + 1 = the whole window.
        const size_t distance = (static_cast<size_t>(high) << low_bits | low) + 1;
        size_t from = (s.window_pos + WINDOW - distance) % WINDOW;
        for (unsigned i = 0; i < length; ++i) {
            put_byte(s, s.window[from]);
            from = (from + 1) % WINDOW;
        }
    }
    if (s.out.empty()) return Step::end;
    piece.data = s.out.data();
    piece.size = s.out.size();
    return Step::more;
}

}  // namespace

bool open_pak_distilled(MethodDecoder& decoder, PackedInput& in, const MethodParams&, std::string& error) {
    return open_state<DistillState, distill_next>(decoder, error, [&](DistillState& s, std::string& why) {
        s.in = &in;
        start_bits(s.bits, in);
        s.node_count = get_bits(s.bits, 16);
        const int entry_bits = static_cast<int>(get_bits(s.bits, 8));
        if (exhausted(s.bits)) {
            why = packed_end_error(s);
            return false;
        }
        if (s.node_count < 2 || s.node_count > MAX_NODES) {
            why = "distilled: a tree table of " + std::to_string(s.node_count) + " entries";
            return false;
        }
        if (entry_bits < 1 || entry_bits > MAX_ENTRY_BITS) {
            why = "distilled: tree entries of " + std::to_string(entry_bits) + " bits";
            return false;
        }
        s.nodes.resize(s.node_count);
        for (auto& node : s.nodes) node = static_cast<uint16_t>(get_bits(s.bits, entry_bits));
        if (exhausted(s.bits)) {
            why = packed_end_error(s);
            return false;
        }
        if (!read_tree(s, why)) return false;
        uint32_t codes[OFFSET_SYMBOLS];
        uint8_t lengths[OFFSET_SYMBOLS];
        make_offset_code(codes, lengths);
        if (!build_from_codes(s.offsets, codes, lengths, OFFSET_SYMBOLS, true, OFFSET_ROOT_BITS)) {
            why = "distilled: the distance code does not build";  // cannot happen
            return false;
        }
        std::memset(s.window, WINDOW_FILL, WINDOW);
        s.out.reserve(OUTPUT_PIECE);
        return true;
    });
}

}  // namespace delvix::decode

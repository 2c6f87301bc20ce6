// LHA's static Huffman coder: -lh4- to -lh7- (4 to 64 KiB windows), ZOO's method 2 (the
// -lh5- stream), ARJ's methods 1 to 3 (the -lh6- stream with a 26,624-byte window) and
// LHARK's own -lh7-. Bits are read from the high end of each byte.
//
// The stream is a run of blocks. A block starts with its count of codes (16 bits), then
// three prefix codes sent as code lengths: the code-length code (19 symbols; a 5-bit count,
// each length in 3 bits, 7 going on in unary, and after the third a 2-bit run of zero
// lengths), the symbol code (a 9-bit count; lengths sent in the code-length code, whose
// symbols 0-2 stand for runs of zeros) and the position code (like the code-length code,
// without the run). A count of 0 sends one symbol of no bits instead. Symbols below 256
// are literals, the others matches; a match's position code gives the width of its
// distance, whose lower bits follow. The stream has no end of its own: it stops at the
// header's size.
//
// LHARK 0.4d kept the blocks and codes but gave matches other codes: 289 symbols, with
// lengths up to 514 sent as a code and extra bits, and 32 position codes that give two
// steps for each width of distance.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/huffman.h"
#include "decode/lz_output.h"
#include "decode/lzh_methods.h"

namespace delvix::decode {

namespace {

constexpr int LITERALS = 256;
constexpr unsigned MIN_MATCH = 3;
constexpr int MAX_CODE_LENGTH = 16;  // LHA's own tables take no longer codes
constexpr int LENGTH_SYMBOLS = 19;
constexpr int LENGTH_COUNT_BITS = 5;
constexpr int LENGTH_ZERO_RUN_AFTER = 3;
constexpr int SYMBOL_COUNT_BITS = 9;
constexpr int MAX_SYMBOLS = 510;
constexpr int MAX_POSITIONS = 32;
constexpr const char* UNUSED_CODE = "a block's code with a symbol the block never sends";

// LHARK's match codes: 256-263 are matches of 3-10 bytes; from 264, each group of four
// codes takes one more bit of length; 288 is the longest match.
constexpr int LHARK_SYMBOLS = 289;
constexpr int LHARK_FIRST_LONG = 264;
constexpr int LHARK_LONGEST = 288;
constexpr unsigned LHARK_LONGEST_MATCH = 514;

struct Variant {
    size_t window;           // the longest distance
    int symbols;             // literals and match codes
    int positions;           // position codes
    int position_count_bits; // width of the position code's count
    bool lhark;
    unsigned spare_bytes = 0;  // zero bytes the writer may leave after the stream
};

constexpr Variant LH4 = {4096, MAX_SYMBOLS, 13, 4, false};
constexpr Variant LH5 = {8192, MAX_SYMBOLS, 14, 4, false};
constexpr Variant LH6 = {32768, MAX_SYMBOLS, 16, 5, false};
constexpr Variant LH7 = {65536, MAX_SYMBOLS, 17, 5, false};
constexpr Variant ARJ = {26624, MAX_SYMBOLS, 17, 5, false};
constexpr Variant LHARK = {65536, LHARK_SYMBOLS, MAX_POSITIONS, 6, true};
// ZOO's writer ends the stream with a block of no codes, 16 zero bits: up to two zero bytes
// after the last block.
constexpr Variant ZOO_LH5 = {8192, MAX_SYMBOLS, 14, 4, false, 2};

// A block's codes of more than one symbol, and which of their symbols the block has used:
// LHA's encoders (and ARJ's, ZOO's, LHARK's after them) give a length only to a symbol the
// block sends, so a symbol with a length that never comes is damage.
struct BlockCodes {
    uint8_t symbol_lengths[MAX_SYMBOLS] = {};
    uint8_t position_lengths[MAX_POSITIONS] = {};
    uint8_t symbol_used[MAX_SYMBOLS] = {};
    uint8_t position_used[MAX_POSITIONS] = {};
};

struct StaticState {
    Variant variant;
    MsbBitReader bits;
    HuffmanTable symbols;
    HuffmanTable positions;
    BlockCodes codes;
    uint32_t block_left = 0;
    LzOutput out;
    uint64_t produced = 0;
    uint64_t size = 0;
    std::string damage;
};

// The lengths of a complete prefix code, into table. Some codes' lengths are sent as one
// symbol of no bits instead; every other code must fill its code space exactly.
bool build_code(HuffmanTable& table, const uint8_t* lengths, int count, int root_bits) {
    uint64_t space = 0;
    for (int i = 0; i < count; ++i)
        if (lengths[i] != 0) space += uint64_t{1} << (MAX_CODE_LENGTH - lengths[i]);
    return space == uint64_t{1} << MAX_CODE_LENGTH &&
           build_canonical(table, lengths, static_cast<size_t>(count), false, root_bits);
}

// The code-length code and the position code: count_bits of count, then each length.
bool read_short_code(MsbBitReader& r, HuffmanTable& table, uint8_t* lengths, int symbols, int count_bits,
                     int zero_run_after, int root_bits, std::string& damage) {
    std::fill(lengths, lengths + symbols, uint8_t{0});
    const int count = static_cast<int>(get_bits(r, count_bits));
    if (count == 0) {
        const unsigned only = get_bits(r, count_bits);
        if (static_cast<int>(only) >= symbols) {
            damage = "a single code past its alphabet";
            return false;
        }
        build_single_complete(table, only);
        return true;
    }
    if (count > symbols) {
        damage = "more code lengths than the code has symbols";
        return false;
    }
    int i = 0;
    while (i < count) {
        int length = static_cast<int>(get_bits(r, 3));
        if (length == 7) {
            while (get_bits(r, 1)) {
                if (++length > MAX_CODE_LENGTH) {
                    damage = "a code length past 16 bits";
                    return false;
                }
            }
        }
        lengths[i++] = static_cast<uint8_t>(length);
        if (i == zero_run_after) i = std::min(i + static_cast<int>(get_bits(r, 2)), symbols);
    }
    if (!build_code(table, lengths, symbols, root_bits)) {
        damage = "code lengths that are no complete prefix code";
        return false;
    }
    return true;
}

bool read_symbol_code(MsbBitReader& r, const HuffmanTable& length_code, const uint8_t* length_code_lengths,
                      HuffmanTable& table, uint8_t* lengths, int symbols, std::string& damage) {
    std::fill(lengths, lengths + symbols, uint8_t{0});
    const int count = static_cast<int>(get_bits(r, SYMBOL_COUNT_BITS));
    if (count == 0) {
        const unsigned only = get_bits(r, SYMBOL_COUNT_BITS);
        if (static_cast<int>(only) >= symbols) {
            damage = "a single symbol past the alphabet";
            return false;
        }
        build_single_complete(table, only);
        return true;
    }
    if (count > symbols) {
        damage = "more symbol code lengths than symbols";
        return false;
    }
    bool length_code_used[LENGTH_SYMBOLS] = {};
    int i = 0;
    while (i < count) {
        const int code = static_cast<int>(decode_complete(length_code.entries.data(), length_code.root_bits, r));
        length_code_used[code] = true;
        if (code > 2) {
            lengths[i++] = static_cast<uint8_t>(code - 2);
            continue;
        }
        const int zeros = code == 0 ? 1 : code == 1 ? static_cast<int>(get_bits(r, 4)) + 3
                                                    : static_cast<int>(get_bits(r, SYMBOL_COUNT_BITS)) + 20;
        if (zeros > count - i) {
            damage = "a run of zero code lengths past the symbol count";
            return false;
        }
        i += zeros;
    }
    for (int k = 0; k < LENGTH_SYMBOLS; ++k) {
        if (length_code_lengths[k] != 0 && !length_code_used[k]) {
            damage = "a code-length code with a length never sent";
            return false;
        }
    }
    if (!build_code(table, lengths, symbols, 12)) {
        damage = "symbol code lengths that are no complete prefix code";
        return false;
    }
    return true;
}

bool read_block_header(StaticState& s, MsbBitReader& r) {
    s.block_left = get_bits(r, 16);
    if (s.block_left == 0) {
        s.damage = "a block of no codes";
        return false;
    }
    HuffmanTable length_code;
    uint8_t length_code_lengths[LENGTH_SYMBOLS];
    BlockCodes& c = s.codes;
    std::fill(std::begin(c.symbol_used), std::end(c.symbol_used), uint8_t{0});
    std::fill(std::begin(c.position_used), std::end(c.position_used), uint8_t{0});
    return read_short_code(r, length_code, length_code_lengths, LENGTH_SYMBOLS, LENGTH_COUNT_BITS,
                           LENGTH_ZERO_RUN_AFTER, 8, s.damage) &&
           read_symbol_code(r, length_code, length_code_lengths, s.symbols, c.symbol_lengths, s.variant.symbols,
                            s.damage) &&
           read_short_code(r, s.positions, c.position_lengths, s.variant.positions, s.variant.position_count_bits,
                           -1, 8, s.damage);
}

// At a block's end: every symbol its codes gave a length came at least once.
bool block_used_its_codes(const StaticState& s) {
    const BlockCodes& c = s.codes;
    for (int i = 0; i < s.variant.symbols; ++i)
        if (c.symbol_lengths[i] != 0 && !c.symbol_used[i]) return false;
    for (int i = 0; i < s.variant.positions; ++i)
        if (c.position_lengths[i] != 0 && !c.position_used[i]) return false;
    return true;
}

template <bool Lhark>
unsigned match_length(MsbBitReader& r, int symbol) {
    if (!Lhark || symbol < LHARK_FIRST_LONG) return static_cast<unsigned>(symbol - LITERALS) + MIN_MATCH;
    if (symbol == LHARK_LONGEST) return LHARK_LONGEST_MATCH;
    // Four codes to each width of extra bits, from 1; the code's low two bits go above them.
    const int extra = (symbol - LHARK_FIRST_LONG) / 4 + 1;
    return ((4u + static_cast<unsigned>(symbol % 4)) << extra) + get_bits(r, extra) + MIN_MATCH;
}

template <bool Lhark>
unsigned match_distance(MsbBitReader& r, int position) {
    if (Lhark) {
        // Two codes to each width of extra bits, from 1 at code 4; the low bit goes above them.
        if (position <= 3) return static_cast<unsigned>(position) + 1;
        const int extra = (position - 2) / 2;
        return ((2u + static_cast<unsigned>(position % 2)) << extra) + get_bits(r, extra) + 1;
    }
    if (position <= 1) return static_cast<unsigned>(position) + 1;
    return (1u << (position - 1)) + get_bits(r, position - 1) + 1;
}

// Whether what is left of the packed data is at most `spare` bytes, every bit of them zero
// (as the padding of the last byte must be too, where any are left).
bool only_zeros_left(MsbBitReader& r, unsigned spare) {
    const uint64_t left = packed_bytes_left(r);
    if (left == 0) return true;
    if (left > spare || r.bits != 0) return false;
    for (uint64_t i = packed_bytes_left(*r.in); i > 0; --i)
        if (next_byte(*r.in) != 0) return false;
    return true;
}

// At the member's size the blocks end too: the last block's codes all taken, no match
// reaching past the size, and the packed data used up to the padding of its last byte.
Step static_end(StaticState& s, std::string& error) {
    if (s.block_left != 0 || s.out.match_left != 0)
        error = s.block_left != 0 ? BLOCK_PAST_SIZE : MATCH_PAST_SIZE;
    else if (!block_used_its_codes(s))
        error = UNUSED_CODE;
    else if (!only_zeros_left(s.bits, s.variant.spare_bytes))
        error = PACKED_DATA_LEFT_OVER;
    else
        return Step::end;
    return Step::failed;
}

// next(), made once for each way of coding matches.
template <bool Lhark>
Step static_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<StaticState*>(state);
    piece = Piece();
    if (s.produced == s.size) return static_end(s, error);
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    const size_t window = s.variant.window;
    const LzPiece p = start_lz_piece(s.out, s.size - s.produced);
    unsigned char* const buffer = s.out.buffer.data();
    const size_t start = p.start, limit = p.limit;
    size_t pos = p.pos;
    // The hot state in locals: the bytes stored into the buffer could alias the state's fields.
    MsbBitReader r = s.bits;
    uint32_t block_left = s.block_left;
    const uint32_t* symbols = s.symbols.entries.data();
    int symbol_bits = s.symbols.root_bits;
    const uint32_t* positions = s.positions.entries.data();
    int position_bits = s.positions.root_bits;
    uint8_t* const symbol_used = s.codes.symbol_used;
    uint8_t* const position_used = s.codes.position_used;
    bool ran_out = false;
    while (pos < limit) {
        if (block_left == 0) {
            if (!block_used_its_codes(s)) {
                s.damage = UNUSED_CODE;
                break;
            }
            s.bits = r;
            const bool ok = read_block_header(s, s.bits);
            r = s.bits;
            if (!ok) break;
            if (exhausted(r)) {
                ran_out = true;
                break;
            }
            block_left = s.block_left;
            symbols = s.symbols.entries.data();
            symbol_bits = s.symbols.root_bits;
            positions = s.positions.entries.data();
            position_bits = s.positions.root_bits;
        }
        --block_left;
        // One load holds every bit of an item: two codes of 16 bits and 21 more at most.
        if (r.count < 53) fill(r);
        const int symbol = static_cast<int>(decode_complete(symbols, symbol_bits, r));
        symbol_used[symbol] = 1;
        if (symbol < LITERALS) {
            if (r.padding != 0 && exhausted(r)) {
                ran_out = true;
                break;
            }
            buffer[pos++] = static_cast<unsigned char>(symbol);
            continue;
        }
        const unsigned length = match_length<Lhark>(r, symbol);
        const int position = static_cast<int>(decode_complete(positions, position_bits, r));
        position_used[position] = 1;
        const unsigned distance = match_distance<Lhark>(r, position);
        if (r.padding != 0 && exhausted(r)) {
            ran_out = true;
            break;
        }
        if (distance > pos || distance > window) {
            s.damage = distance > window ? "a match distance past the window" : "a match before the start of the member";
            break;
        }
        copy_match_in_piece(s.out, buffer, pos, limit, distance, length);
    }
    s.block_left = block_left;
    s.bits = r;
    // Bits past the end of the packed data count as running out, even inside a block
    // header that then reads as damage.
    if (exhausted(r)) {
        ran_out = true;
        s.damage.clear();
    }
    if (ran_out) {
        s.damage = s.bits.in->short_read ? "the archive file ends inside the member's packed data"
                                         : "the packed data ends before the member does";
    }
    const size_t n = pos - start;
    s.out.pos = pos;
    s.produced += n;
    return give_decoded(buffer + start, n, s.damage, piece, error);
}

bool open_static(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, const Variant& variant,
                 std::string& error) {
    if (!require_known_size(params, error)) return false;
    auto setup = [&](StaticState& s, std::string&) {
        s.variant = variant;
        start_bits(s.bits, in);
        s.size = params.size;
        start_lz_output(s.out, variant.window);
        return true;
    };
    return variant.lhark ? open_state<StaticState, static_next<true>>(decoder, error, setup)
                         : open_state<StaticState, static_next<false>>(decoder, error, setup);
}

const Variant* variant_of(std::string_view method, unsigned variant) {
    if (method == "lh4") return &LH4;
    if (method == "lh5") return &LH5;
    if (method == "lh6") return &LH6;
    if (method == "lh7") return variant == LZH_VARIANT_LHARK ? &LHARK : &LH7;
    return nullptr;
}

}  // namespace

bool open_lzh_static(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    const Variant* variant = variant_of(params.method, params.variant);
    if (!variant) {
        error = "no decoder for method " + std::string(params.method);
        return false;
    }
    return open_static(decoder, in, params, *variant, error);
}

bool open_zoo_lh5(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_static(decoder, in, params, ZOO_LH5, error);
}

bool open_arj_lh(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    if (params.variant < 1 || params.variant > 3) {
        error = "ARJ method " + std::to_string(params.variant) + " is not LHA's coder";
        return false;
    }
    return open_static(decoder, in, params, ARJ, error);
}

}  // namespace delvix::decode

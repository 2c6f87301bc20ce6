// LHA's -lh3- (LHarc 2 era): an 8 KiB window and static Huffman codes sent per block. A
// block starts with its count of codes (16 bits, 0 for 65,536), the code lengths of the 286
// symbols (a flag bit, then 4 bits of length - 1 for each one used; three first lengths of 1
// stand instead for one symbol of 9 bits), then a bit saying whether the 128 position
// codes' lengths follow (4 bits each; three first lengths of 1 stand for one symbol of 7
// bits) or the fixed table is used. Symbols 0-255 are literals, 256-284 matches of 3-31
// bytes, 285 one of 32-287 bytes (8 more bits); a match's position code gives the high 7
// bits of its distance - 1, 6 more bits the rest. Bits are read from the high end of each
// byte. The stream has no end of its own.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/huffman.h"
#include "decode/lzh_methods.h"

namespace delvix::decode {

namespace {

constexpr size_t WINDOW = 8192;
constexpr int SYMBOLS = 286;
constexpr int LONG_MATCH = SYMBOLS - 1;  // its length takes 8 more bits
constexpr int LITERALS = 256;
constexpr unsigned MIN_MATCH = 3;
constexpr int POSITIONS = 128;
constexpr int LENGTH_BITS = 4;
constexpr int SINGLE_SYMBOL_BITS = 9;
constexpr int SINGLE_POSITION_BITS = 7;
constexpr int POSITION_LOW_BITS = 6;

// The position code lengths a block uses when it sends none: 2 bits for position 0, 4 for
// 1-2, 5 for 3-5, 6 for 6-12, 7 for 13-30, 8 for 31-77, 9 for 78-127.
void fixed_position_lengths(uint8_t (&lengths)[POSITIONS]) {
    const struct {
        int first;
        uint8_t length;
    } runs[] = {{0, 2}, {1, 4}, {3, 5}, {6, 6}, {13, 7}, {31, 8}, {78, 9}, {POSITIONS, 0}};
    for (int r = 0; runs[r].first < POSITIONS; ++r) {
        for (int i = runs[r].first; i < runs[r + 1].first; ++i) lengths[i] = runs[r].length;
    }
}

struct Lh3State {
    MsbBitReader bits;
    HuffmanTable symbols;
    HuffmanTable positions;
    uint32_t block_left = 0;  // codes still to come in this block
    std::vector<unsigned char> window = std::vector<unsigned char>(WINDOW, ' ');
    std::vector<unsigned char> piece = std::vector<unsigned char>(OUTPUT_PIECE);
    uint64_t produced = 0;
    uint64_t size = 0;
    unsigned match_left = 0;
    unsigned distance = 0;
    std::string damage;
};

bool read_block_header(Lh3State& s) {
    s.block_left = get_bits(s.bits, 16);
    if (s.block_left == 0) s.block_left = 65536;

    uint8_t lengths[SYMBOLS] = {};
    for (int i = 0; i < SYMBOLS; ++i) {
        lengths[i] = get_bits(s.bits, 1) ? static_cast<uint8_t>(get_bits(s.bits, LENGTH_BITS) + 1) : 0;
        if (i == 2 && lengths[0] == 1 && lengths[1] == 1 && lengths[2] == 1) {
            const unsigned only = get_bits(s.bits, SINGLE_SYMBOL_BITS);
            if (only >= SYMBOLS) {
                s.damage = "a single symbol past the alphabet";
                return false;
            }
            build_single(s.symbols, only);
            break;
        }
        if (i == SYMBOLS - 1 && !build_canonical(s.symbols, lengths, SYMBOLS, false, 12)) {
            s.damage = "symbol code lengths that are no prefix code";
            return false;
        }
    }

    uint8_t position_lengths[POSITIONS] = {};
    if (get_bits(s.bits, 1)) {
        for (int i = 0; i < POSITIONS; ++i) {
            position_lengths[i] = static_cast<uint8_t>(get_bits(s.bits, LENGTH_BITS));
            if (i == 2 && position_lengths[0] == 1 && position_lengths[1] == 1 && position_lengths[2] == 1) {
                build_single(s.positions, get_bits(s.bits, SINGLE_POSITION_BITS));
                return true;
            }
        }
    } else {
        fixed_position_lengths(position_lengths);
    }
    if (!build_canonical(s.positions, position_lengths, POSITIONS, false, 8)) {
        s.damage = "position code lengths that are no prefix code";
        return false;
    }
    return true;
}

Step lh3_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<Lh3State*>(state);
    piece = Piece();
    if (s.produced == s.size) {
        // The stream ends at the size: its last block and match there, the packed data used up.
        if (s.match_left == 0 && s.block_left == 0 && packed_bytes_left(s.bits) == 0) return Step::end;
        error = s.match_left != 0   ? MATCH_PAST_SIZE
                : s.block_left != 0 ? BLOCK_PAST_SIZE
                                    : PACKED_DATA_LEFT_OVER;
        return Step::failed;
    }
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(s.size - s.produced, s.piece.size()));
    size_t n = 0;
    while (n < want) {
        if (s.match_left > 0) {
            const unsigned char c = s.window[(s.produced - s.distance) % WINDOW];
            s.window[s.produced % WINDOW] = c;
            s.piece[n++] = c;
            ++s.produced;
            --s.match_left;
            continue;
        }
        if (s.block_left == 0 && !read_block_header(s)) break;
        if (exhausted(s.bits)) break;
        --s.block_left;
        int symbol = decode_symbol(s.symbols, s.bits);
        if (symbol < 0) {
            if (!exhausted(s.bits)) s.damage = "a code that is not in the symbol code";
            break;
        }
        if (symbol < LITERALS) {
            if (exhausted(s.bits)) break;
            s.window[s.produced % WINDOW] = static_cast<unsigned char>(symbol);
            s.piece[n++] = static_cast<unsigned char>(symbol);
            ++s.produced;
            continue;
        }
        unsigned length = static_cast<unsigned>(symbol - LITERALS) + MIN_MATCH;
        if (symbol == LONG_MATCH) length += get_bits(s.bits, 8);
        const int position = decode_symbol(s.positions, s.bits);
        if (position < 0) {
            if (!exhausted(s.bits)) s.damage = "a code that is not in the position code";
            break;
        }
        const unsigned distance = (static_cast<unsigned>(position) << POSITION_LOW_BITS) +
                                  get_bits(s.bits, POSITION_LOW_BITS) + 1;
        if (exhausted(s.bits)) break;
        s.match_left = length;
        s.distance = distance;  // at most 8,192: the window starts as spaces
    }
    return give_decoded(s.piece.data(), n, s.damage, piece, error);
}

}  // namespace

bool open_lh3(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    if (!require_known_size(params, error)) return false;
    return open_state<Lh3State, lh3_next>(decoder, error, [&](Lh3State& s, std::string&) {
        start_bits(s.bits, in);
        s.size = params.size;
        return true;
    });
}

}  // namespace delvix::decode

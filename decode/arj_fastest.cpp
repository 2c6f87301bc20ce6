// ARJ method 4 ("fastest"): LZ77 with no Huffman coding. Each item starts with a length
// code: a run of up to 7 one-bits, ended by a zero-bit unless all 7 are there, whose count
// w says how many more bits follow; the value is 2^w - 1 plus those bits. Zero is a
// literal (its 8 bits follow); any other value v is a match of v + 2 bytes, followed by
// its distance code: a run of up to 4 one-bits (ended the same way) whose count adds to 9
// the number of bits that follow, the value 2^w - 2^9 plus those bits, the distance one
// more. Bits are read from the high end of each byte. The stream has no end of its own.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/lz_output.h"
#include "decode/lzh_methods.h"

namespace delvix::decode {

namespace {

constexpr int LENGTH_FIRST_WIDTH = 0;
constexpr int LENGTH_LAST_WIDTH = 7;
constexpr int DISTANCE_FIRST_WIDTH = 9;
constexpr int DISTANCE_LAST_WIDTH = 13;
constexpr unsigned MATCH_OFFSET = 2;  // a length value of 1 is the shortest match, 3 bytes
constexpr int LITERAL_BITS = 1 + 8;
// The most bits an item takes: a length code of 7 + 7 and a distance code of 4 + 13.
constexpr int ITEM_BITS = 31;

// The longest distance the codes can give: 2^13 - 2^9 + 2^13.
constexpr size_t HISTORY = 15872;

struct FastestState {
    MsbBitReader bits;
    LzOutput out;
    uint64_t produced = 0;   // bytes decoded so far
    uint64_t size = 0;       // where the member ends
    std::string damage;      // found after the bytes of the piece in hand: the next call fails
};

// The value of a code at the top of bits that has at least one bit after its one-bits
// (First > 0, or a first bit of one): up to Last - First one-bits, ended by a zero-bit
// unless all are there, then First plus their count of value bits. used gets the bits taken.
template <int First, int Last>
inline unsigned prefixed_value(uint64_t bits, int& used) {
    const int ones = std::min(std::countl_one(bits), Last - First);
    const int width = First + ones;
    const int prefix = ones + (ones < Last - First ? 1 : 0);
    used = prefix + width;
    const unsigned base = (1u << width) - (1u << First);
    return base + static_cast<unsigned>((bits << prefix) >> (64 - width));
}

Step fastest_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<FastestState*>(state);
    piece = Piece();
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    if (s.produced == s.size) {
        // The stream ends at the size: no match past it, the packed data used up.
        if (s.out.match_left == 0 && packed_bytes_left(s.bits) == 0) return Step::end;
        error = s.out.match_left != 0 ? MATCH_PAST_SIZE : PACKED_DATA_LEFT_OVER;
        return Step::failed;
    }
    const LzPiece p = start_lz_piece(s.out, s.size - s.produced);
    unsigned char* const buffer = s.out.buffer.data();
    const size_t start = p.start, limit = p.limit;
    size_t pos = p.pos;
    // The hot state in locals: the bytes stored into the buffer could alias the state's fields.
    MsbBitReader r = s.bits;
    while (pos < limit) {
        if (r.count < ITEM_BITS) fill(r);
        const uint64_t bits = r.bits;
        if (bits >> 63 == 0) {
            drop_bits(r, LITERAL_BITS);
            if (r.padding != 0 && exhausted(r)) break;
            buffer[pos++] = static_cast<unsigned char>(bits >> (64 - LITERAL_BITS));
            continue;
        }
        int length_bits;
        const unsigned length = prefixed_value<LENGTH_FIRST_WIDTH, LENGTH_LAST_WIDTH>(bits, length_bits) + MATCH_OFFSET;
        int distance_bits;
        const unsigned distance =
            prefixed_value<DISTANCE_FIRST_WIDTH, DISTANCE_LAST_WIDTH>(bits << length_bits, distance_bits) + 1;
        drop_bits(r, length_bits + distance_bits);
        if (r.padding != 0 && exhausted(r)) break;
        // Until the first move back pos counts every byte of the member; after it, pos is
        // HISTORY, which no distance passes.
        if (distance > pos) {
            s.damage = "a match reaches before the start of the member";
            break;
        }
        copy_match_in_piece(s.out, buffer, pos, limit, distance, length);
    }
    s.bits = r;
    const size_t n = pos - start;
    s.out.pos = pos;
    s.produced += n;
    return give_decoded(buffer + start, n, s.damage, piece, error);
}

}  // namespace

bool open_arj_fastest(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                      std::string& error) {
    if (!require_known_size(params, error)) return false;
    return open_state<FastestState, fastest_next>(decoder, error, [&](FastestState& s, std::string&) {
        start_bits(s.bits, in);
        start_lz_output(s.out, HISTORY);
        s.size = params.size;
        return true;
    });
}

}  // namespace delvix::decode

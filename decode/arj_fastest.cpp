// ARJ method 4 ("fastest"): LZ77 with no Huffman coding. Each item starts with a length
// code: a run of up to 7 one-bits, ended by a zero-bit unless all 7 are there, whose count
// w says how many more bits follow; the value is 2^w - 1 plus those bits. Zero is a
// literal (its 8 bits follow); any other value v is a match of v + 2 bytes, followed by
// its distance code: a run of up to 4 one-bits (ended the same way) whose count adds to 9
// the number of bits that follow, the value 2^w - 2^9 plus those bits, the distance one
// more. Bits are read from the high end of each byte. The stream has no end of its own.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/lzh_methods.h"

namespace delvix::decode {

namespace {

constexpr int LENGTH_FIRST_WIDTH = 0;
constexpr int LENGTH_LAST_WIDTH = 7;
constexpr int DISTANCE_FIRST_WIDTH = 9;
constexpr int DISTANCE_LAST_WIDTH = 13;
constexpr unsigned MATCH_OFFSET = 2;  // a length value of 1 is the shortest match, 3 bytes

// The longest distance the codes can give is 2^13 - 2^9 + 2^13 = 15,872 bytes.
constexpr size_t WINDOW = 1 << 14;
constexpr size_t WINDOW_MASK = WINDOW - 1;

struct FastestState {
    MsbBitReader bits;
    std::vector<unsigned char> window = std::vector<unsigned char>(WINDOW);
    std::vector<unsigned char> piece = std::vector<unsigned char>(OUTPUT_PIECE);
    uint64_t produced = 0;   // bytes decoded so far
    uint64_t size = 0;       // where the member ends
    unsigned match_left = 0; // bytes of the current match still to copy
    unsigned distance = 0;
    std::string damage;      // found after the bytes of the piece in hand: the next call fails
};

// A value in the unary-prefixed code: up to last - first one-bits, then the bits they ask for.
unsigned read_prefixed(MsbBitReader& r, int first, int last) {
    int width = first;
    unsigned base = 0;
    while (width < last && get_bits(r, 1) == 1) {
        base += 1u << width;
        ++width;
    }
    return base + get_bits(r, width);
}

Step fastest_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<FastestState*>(state);
    piece = Piece();
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    if (s.produced == s.size) return Step::end;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(s.size - s.produced, s.piece.size()));
    size_t n = 0;
    while (n < want) {
        if (s.match_left > 0) {
            unsigned char c = s.window[(s.produced - s.distance) & WINDOW_MASK];
            s.window[s.produced & WINDOW_MASK] = c;
            s.piece[n++] = c;
            ++s.produced;
            --s.match_left;
            continue;
        }
        unsigned length = read_prefixed(s.bits, LENGTH_FIRST_WIDTH, LENGTH_LAST_WIDTH);
        if (length == 0) {
            unsigned char c = static_cast<unsigned char>(get_bits(s.bits, 8));
            if (exhausted(s.bits)) break;
            s.window[s.produced & WINDOW_MASK] = c;
            s.piece[n++] = c;
            ++s.produced;
            continue;
        }
        unsigned distance = read_prefixed(s.bits, DISTANCE_FIRST_WIDTH, DISTANCE_LAST_WIDTH) + 1;
        if (exhausted(s.bits)) break;
        if (distance > s.produced) {
            s.damage = "a match reaches before the start of the member";
            break;
        }
        s.match_left = length + MATCH_OFFSET;
        s.distance = distance;
    }
    return give_decoded(s.piece.data(), n, s.damage, piece, error);
}

}  // namespace

bool open_arj_fastest(MethodDecoder& decoder, PackedInput& in, const MethodParams& params,
                      std::string& error) {
    if (!require_known_size(params, error)) return false;
    auto state = std::make_unique<FastestState>();
    start_bits(state->bits, in);
    state->size = params.size;
    decoder.state = state.release();
    decoder.next = fastest_next;
    decoder.close = delete_state<FastestState>;
    return true;
}

}  // namespace delvix::decode

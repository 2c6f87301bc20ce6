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
constexpr size_t COPY_STEP = 8;  // a match is copied 8 bytes at a time where it can be

struct FastestState {
    MsbBitReader bits;
    // The window and the output in one: each piece is decoded after the last HISTORY bytes
    // before it and handed out from there; before each piece those bytes move back to the
    // start.
    std::vector<unsigned char> buffer = std::vector<unsigned char>(HISTORY + OUTPUT_PIECE + COPY_STEP);
    size_t pos = 0;          // where the next byte goes in buffer
    uint64_t produced = 0;   // bytes decoded so far
    uint64_t size = 0;       // where the member ends
    unsigned match_left = 0; // a match cut at the end of a piece
    unsigned distance = 0;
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

// Copies length bytes from distance back, where distance >= 1 and those bytes are written;
// may write up to COPY_STEP - 1 bytes after them.
inline void copy_match(unsigned char* out, unsigned distance, unsigned length) {
    const unsigned char* from = out - distance;
    if (distance >= COPY_STEP) {
        // Each step's source is written before it, even where the match overlaps itself.
        for (unsigned k = 0; k < length; k += COPY_STEP) std::memcpy(out + k, from + k, COPY_STEP);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else {
        for (unsigned k = 0; k < length; ++k) out[k] = from[k];
    }
}

Step fastest_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<FastestState*>(state);
    piece = Piece();
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    if (s.produced == s.size) return Step::end;
    if (s.pos > HISTORY) {
        std::memmove(s.buffer.data(), s.buffer.data() + s.pos - HISTORY, HISTORY);
        s.pos = HISTORY;
    }
    unsigned char* const buffer = s.buffer.data();
    const size_t start = s.pos;
    const size_t limit = start + static_cast<size_t>(std::min<uint64_t>(s.size - s.produced, OUTPUT_PIECE));
    size_t pos = start;
    if (s.match_left > 0) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(s.match_left, limit - pos));
        copy_match(buffer + pos, s.distance, n);
        pos += n;
        s.match_left -= n;
    }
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
        const unsigned n = static_cast<unsigned>(std::min<size_t>(length, limit - pos));
        copy_match(buffer + pos, distance, n);
        pos += n;
        if (n < length) {
            s.match_left = length - n;
            s.distance = distance;
        }
    }
    s.bits = r;
    const size_t n = pos - start;
    s.pos = pos;
    s.produced += n;
    return give_decoded(buffer + start, n, s.damage, piece, error);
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

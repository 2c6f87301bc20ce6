#include "decode/lzma_decoder.h"

#include "decode/decoder_memory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace delvix::decode {

namespace {

constexpr size_t ZIP_LZMA_HEADER = 4;  // bytes: version (2), properties size (2)
constexpr size_t LZMA_PROPS = 5;       // bytes: lc/lp/pb, dictionary size
constexpr unsigned FLAG_END_MARKER = 0x02;

// Windows above this are refused rather than allocated (7-Zip's -mx=9 takes 64 MiB).
constexpr uint64_t WINDOW_LIMIT = 256u << 20;
constexpr uint32_t MIN_DICTIONARY = 4096;  // smaller dictionaries in the header mean this

// Probabilities are 11-bit fixed point, starting at one half; each decoded bit moves its
// probability a 32nd of the way towards what was seen.
constexpr unsigned PROB_BITS = 11;
constexpr uint16_t PROB_HALF = 1u << (PROB_BITS - 1);
constexpr unsigned MOVE_BITS = 5;
constexpr uint32_t RANGE_TOP = 1u << 24;
constexpr uint32_t ROUND_UP_TARGET = (1u << PROB_BITS) - ((1u << MOVE_BITS) - 1);

constexpr unsigned STATES = 12;
constexpr unsigned FIRST_MATCH_STATE = 7;  // states from here follow a match: literals use its byte
constexpr unsigned POS_STATES = 16;        // 1 << pb, pb <= 4
constexpr unsigned LEN_STATES = 4;         // distance slots are chosen by min(length - 2, 3)
constexpr unsigned MIN_MATCH = 2;
constexpr unsigned FIRST_TREE_SLOT = 4;    // slots from here carry extra distance bits
constexpr unsigned FIRST_DIRECT_SLOT = 14; // slots from here: direct bits, then 4 align bits
constexpr unsigned ALIGN_BITS = 4;
constexpr uint32_t END_MARKER_DISTANCE = 0xFFFFFFFF;
constexpr size_t LITERAL_CODER = 0x300;    // probabilities per literal context
constexpr size_t EAGER_LITERAL_CONTEXTS = 16;  // lc + lp up to 4, all that most writers use

// The most packed bytes one symbol can take (a match with the longest length and a distance
// of slot 63 reads 48 bits, a byte each at most), and one more for the final normalisation:
// while this many bytes are ahead in the input buffer, no symbol needs to ask for input.
constexpr size_t INPUT_MARGIN = 64;
// A match is copied 16 bytes at a time and may write up to 15 bytes past its end: the window
// holds this much more than the dictionary reaches, so those bytes are never history still
// in use, and as much again past its end.
constexpr size_t COPY_SLACK = 16;

struct LengthProbs {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[POS_STATES][8];
    uint16_t mid[POS_STATES][8];
    uint16_t high[256];
};

struct Probs {
    uint16_t is_match[STATES][POS_STATES];
    uint16_t is_rep[STATES];
    uint16_t is_rep_g0[STATES];
    uint16_t is_rep_g1[STATES];
    uint16_t is_rep_g2[STATES];
    uint16_t is_rep0_long[STATES][POS_STATES];
    uint16_t dist_slot[LEN_STATES][64];
    uint16_t dist_special[115];  // the reverse trees of slots 4 to 13, one after another
    uint16_t align[1 << ALIGN_BITS];
    LengthProbs len;
    LengthProbs rep_len;
};

struct RangeCoder {
    uint32_t range = 0xFFFFFFFF;
    uint32_t code = 0;
    const unsigned char* in = nullptr;
};

struct Lzma {
    MemoryGrant memory;  // the window and the literal coders; first, so given back after them
    PackedInput* in = nullptr;
    Probs probs;
    std::unique_ptr<uint16_t[]> literal;
    // Above EAGER_LITERAL_CONTEXTS a context's probabilities are set on its first literal, so
    // that a tiny member with lc + lp at 12 costs no 6 MB of set-up: 1 where they are.
    std::vector<unsigned char> literal_ready;
    unsigned lc = 0, lp_mask = 0, pb_mask = 0;
    uint32_t dictionary = 0;

    // The window is the output itself: pieces are handed out of it, and matches read from it.
    std::unique_ptr<unsigned char[]> window;
    size_t window_size = 0;   // bytes in the circle (the physical buffer has COPY_SLACK more)
    size_t pos = 0;           // where the next byte goes
    bool full = false;        // the window has gone round once: every byte is history
    uint32_t base = 0;        // the output's position at window[0], modulo 2^32 (for lp and pb)
    uint64_t remaining = 0;   // bytes still to come before the header's size
    bool marker_expected = false;

    unsigned state = 0;
    uint32_t rep[4] = {0, 0, 0, 0};  // the last four distances, less one
    unsigned prev = 0;               // the last byte written
    unsigned match_left = 0;         // a match cut at the end of a piece
    bool marker_seen = false;

    RangeCoder rc;
    std::vector<unsigned char> input;  // packed bytes, with INPUT_MARGIN zeros past in_end
    const unsigned char* in_end = nullptr;
    const unsigned char* in_safe = nullptr;  // symbols may start up to here
    bool input_over = false;                 // in_end is the end of the packed data

    bool finished = false;
    std::string damage;
};

template <class T, size_t N>
void fill_probs(T (&a)[N]) {
    std::fill_n(reinterpret_cast<uint16_t*>(a), sizeof a / sizeof(uint16_t), PROB_HALF);
}

void reset_probs(Probs& p) {
    fill_probs(p.is_match);
    fill_probs(p.is_rep);
    fill_probs(p.is_rep_g0);
    fill_probs(p.is_rep_g1);
    fill_probs(p.is_rep_g2);
    fill_probs(p.is_rep0_long);
    fill_probs(p.dist_slot);
    fill_probs(p.dist_special);
    fill_probs(p.align);
    for (LengthProbs* l : {&p.len, &p.rep_len}) {
        l->choice = l->choice2 = PROB_HALF;
        fill_probs(l->low);
        fill_probs(l->mid);
        fill_probs(l->high);
    }
}

// Moves the unread packed bytes to the buffer's start and fills it up behind them. At the end
// of the packed data zeros follow, so a symbol that runs past the end reads no further than
// the margin; the caller then tells it by rc.in > in_end.
void refill_input(Lzma& s) {
    unsigned char* const buffer = s.input.data();
    const size_t capacity = s.input.size() - INPUT_MARGIN;
    size_t filled = static_cast<size_t>(s.in_end - s.rc.in);
    std::memmove(buffer, s.rc.in, filled);
    PackedInput& in = *s.in;
    while (filled < capacity && !s.input_over) {
        if (in.pos == in.end && !refill(in)) {
            s.input_over = true;
            break;
        }
        const size_t n = std::min(capacity - filled, static_cast<size_t>(in.end - in.pos));
        std::memcpy(buffer + filled, in.pos, n);
        in.pos += n;
        filled += n;
    }
    std::memset(buffer + filled, 0, INPUT_MARGIN);
    s.rc.in = buffer;
    s.in_end = buffer + filled;
    s.in_safe = s.input_over ? s.in_end : s.in_end - INPUT_MARGIN;
}

// The coder takes a byte whenever its range falls below 2^24: the input margin keeps one there.
[[gnu::always_inline]] inline void normalize(RangeCoder& rc) {
    if (rc.range < RANGE_TOP) {
        rc.range <<= 8;
        rc.code = rc.code << 8 | *rc.in++;
    }
}

[[gnu::always_inline]] inline unsigned decode_bit(RangeCoder& rc, uint16_t& prob) {
    normalize(rc);
    const unsigned p = prob;
    const uint32_t bound = (rc.range >> PROB_BITS) * p;
    if (rc.code < bound) {
        rc.range = bound;
        prob = static_cast<uint16_t>(p + (((1u << PROB_BITS) - p) >> MOVE_BITS));
        return 0;
    }
    rc.range -= bound;
    rc.code -= bound;
    prob = static_cast<uint16_t>(p - (p >> MOVE_BITS));
    return 1;
}

// The same decision without a branch on the bit, for the bits of a tree, which pick no
// path of the code and which a branch predictor guesses badly: mask is all ones for a 1.
// The probability p (prob as it was) moves towards 0 for a 1, towards 2048 for a 0: the
// arithmetic shift of p - 2017 rounds as (2048 - p) >> 5 does.
[[gnu::always_inline]] inline uint32_t decide_by_mask(RangeCoder& rc, uint16_t& prob, uint32_t p) {
    const uint32_t bound = (rc.range >> PROB_BITS) * p;
    const uint32_t mask = 0u - static_cast<uint32_t>(rc.code >= bound);
    rc.range = bound + ((rc.range - 2 * bound) & mask);
    rc.code -= bound & mask;
    const int32_t towards = static_cast<int32_t>(p) - static_cast<int32_t>(ROUND_UP_TARGET & ~mask);
    prob = static_cast<uint16_t>(static_cast<int32_t>(p) - (towards >> MOVE_BITS));
    return mask;
}

[[gnu::always_inline]] inline uint32_t decode_bit_mask(RangeCoder& rc, uint16_t& prob) {
    normalize(rc);
    return decide_by_mask(rc, prob, prob);
}

// A literal after a literal: its 8-bit tree without a branch on the bits. The two
// probabilities the next level may need are loaded before the bit is known, and the bit
// selects one, so each bit waits on the multiply alone, not on a load as well.
[[gnu::always_inline]] inline unsigned decode_plain_literal(RangeCoder& rc, uint16_t* probs) {
    unsigned m = 1;
    uint32_t p = probs[1];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        normalize(rc);
        const uint32_t zero_next = probs[2 * m], one_next = probs[2 * m + 1];
        const uint32_t mask = decide_by_mask(rc, probs[m], p);
        m = 2 * m + (mask & 1);
        p = zero_next ^ ((zero_next ^ one_next) & mask);
    }
    return m;
}

// A bit tree of `bits` levels, most significant bit first: the symbol, 0 to 2^bits - 1.
template <unsigned Bits>
[[gnu::always_inline]] inline unsigned decode_tree(RangeCoder& rc, uint16_t* probs) {
    unsigned m = 1;
#pragma GCC unroll 8
    for (unsigned i = 0; i < Bits; ++i) m = m << 1 | (decode_bit_mask(rc, probs[m]) & 1);
    return m - (1u << Bits);
}

// The same, least significant bit first.
[[gnu::always_inline]] inline unsigned decode_reverse_tree(RangeCoder& rc, uint16_t* probs, unsigned bits) {
    unsigned m = 1, symbol = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned bit = decode_bit_mask(rc, probs[m]) & 1;
        m = m << 1 | bit;
        symbol |= bit << i;
    }
    return symbol;
}

// Bits of fixed probability one half.
[[gnu::always_inline]] inline uint32_t decode_direct(RangeCoder& rc, unsigned bits) {
    uint32_t result = 0;
    for (unsigned i = 0; i < bits; ++i) {
        normalize(rc);
        rc.range >>= 1;
        // These bits are coin tosses, so no branch: code - range goes negative (the range is
        // below 2^31 here, the code below twice it) exactly for a 0, and is undone then.
        rc.code -= rc.range;
        const uint32_t zero = 0u - (rc.code >> 31);
        rc.code += rc.range & zero;
        result = result << 1 | (zero + 1);
    }
    return result;
}

[[gnu::always_inline]] inline unsigned decode_length(RangeCoder& rc, LengthProbs& l, unsigned pos_state) {
    if (!decode_bit(rc, l.choice)) return MIN_MATCH + decode_tree<3>(rc, l.low[pos_state]);
    if (!decode_bit(rc, l.choice2)) return MIN_MATCH + 8 + decode_tree<3>(rc, l.mid[pos_state]);
    return MIN_MATCH + 16 + decode_tree<8>(rc, l.high);
}

// A new match's distance, less one (END_MARKER_DISTANCE for the end marker).
[[gnu::always_inline]] inline uint32_t decode_distance(RangeCoder& rc, Probs& p, unsigned length) {
    const unsigned len_state = std::min(length - MIN_MATCH, LEN_STATES - 1);
    const unsigned slot = decode_tree<6>(rc, p.dist_slot[len_state]);
    if (slot < FIRST_TREE_SLOT) return slot;
    const unsigned extra = (slot >> 1) - 1;
    uint32_t distance = (2u | (slot & 1)) << extra;
    if (slot < FIRST_DIRECT_SLOT) return distance + decode_reverse_tree(rc, p.dist_special + distance - slot, extra);
    distance += decode_direct(rc, extra - ALIGN_BITS) << ALIGN_BITS;
    return distance + decode_reverse_tree(rc, p.align, ALIGN_BITS);
}

inline unsigned after_literal(unsigned state) { return state < 4 ? 0 : state < 10 ? state - 3 : state - 6; }

// Copies n bytes from distance back to window position `at`, n no more than the window has
// room for after at. Sources that cross the window's end, and overlaps closer than a chunk,
// go a byte at a time.
inline void copy_match(unsigned char* w, size_t window_size, size_t at, size_t distance, size_t n) {
    unsigned char* out = w + at;
    const size_t from_at = at >= distance ? at - distance : at + window_size - distance;
    const unsigned char* from = w + from_at;
    if (from_at + n <= window_size && distance >= 16) {
        // Whether the source is behind or (the window gone round) ahead, it is at least a
        // chunk away, so each chunk reads bytes the ones before did not overwrite.
        for (size_t k = 0; k < n; k += 16) std::memcpy(out + k, from + k, 16);
    } else if (from_at + n <= window_size && distance >= 8) {
        for (size_t k = 0; k < n; k += 8) std::memcpy(out + k, from + k, 8);
    } else if (distance == 1) {
        std::memset(out, *from, n);
    } else {
        size_t f = from_at;
        for (size_t k = 0; k < n; ++k) {
            out[k] = w[f];
            if (++f == window_size) f = 0;
        }
    }
}

bool fail(Lzma& s, const char* why) {
    if (s.damage.empty()) s.damage = why;
    return false;
}

// The hot loop: symbols until the window reaches limit, the input comes within the margin of
// its end, or the end marker or damage. The coder, the state and the distances live in locals
// here, where the window's stores cannot alias them.
bool decode_symbols(Lzma& s, size_t limit) {
    RangeCoder rc = s.rc;
    Probs& p = s.probs;
    unsigned char* const w = s.window.get();
    unsigned char* out = w + s.pos;
    unsigned char* const out_limit = w + limit;
    const unsigned char* const in_safe = s.in_safe;
    unsigned state = s.state;
    uint32_t rep0 = s.rep[0];  // the older distances stay in s: only rep0 is used often
    unsigned prev = s.prev;
    uint16_t* const literal = s.literal.get();
    unsigned char* const literal_ready = s.literal_ready.empty() ? nullptr : s.literal_ready.data();
    const uint32_t base = s.base, pb_mask = s.pb_mask, lp_mask = s.lp_mask, literal_shift = 8 - s.lc;
    const char* damage = nullptr;
    // The byte distance back from out; distance is at most what the window holds.
    const auto byte_back = [&](size_t distance) {
        const size_t at = static_cast<size_t>(out - w);
        return w[at >= distance ? at - distance : at + s.window_size - distance];
    };

    while (out < out_limit && rc.in <= in_safe) {
        const uint32_t position = base + static_cast<uint32_t>(out - w);
        const unsigned pos_state = position & pb_mask;
        if (!decode_bit(rc, p.is_match[state][pos_state])) {
            const size_t context = ((((position & lp_mask) << 8) | prev) >> literal_shift);
            uint16_t* const probs = literal + LITERAL_CODER * context;
            if (literal_ready && !literal_ready[context]) [[unlikely]] {
                std::fill_n(probs, LITERAL_CODER, PROB_HALF);
                literal_ready[context] = 1;
            }
            unsigned symbol = 1;
            if (state < FIRST_MATCH_STATE) {
                symbol = decode_plain_literal(rc, probs);
            } else {
                // The byte at rep0 picks the probabilities while the bits agree with it; offset
                // turns 0 at the first that does not, and the plain tree decodes the rest.
                unsigned match = byte_back(size_t{rep0} + 1);
                unsigned offset = 0x100;
                do {
                    match <<= 1;
                    const unsigned match_bit = match & offset;
                    const uint32_t mask = decode_bit_mask(rc, probs[offset + match_bit + symbol]);
                    symbol = symbol << 1 | (mask & 1);
                    offset &= match_bit ^ ~mask;
                } while (symbol < 0x100);
            }
            prev = symbol & 0xFF;
            *out++ = static_cast<unsigned char>(prev);
            state = after_literal(state);
            continue;
        }

        unsigned length;
        if (!decode_bit(rc, p.is_rep[state])) {
            length = decode_length(rc, p.len, pos_state);
            state = state < FIRST_MATCH_STATE ? 7 : 10;
            const uint32_t distance = decode_distance(rc, p, length);
            if (distance == END_MARKER_DISTANCE) {
                s.marker_seen = true;
                break;
            }
            const size_t reach = s.full ? s.dictionary : static_cast<size_t>(out - w);
            if (distance >= reach) {
                damage = "distance reaches before the start of the output";
                break;
            }
            s.rep[3] = s.rep[2];
            s.rep[2] = s.rep[1];
            s.rep[1] = rep0;
            rep0 = distance;
        } else {
            if (!s.full && out == w) {
                damage = "a repeated match before any output";
                break;
            }
            if (!decode_bit(rc, p.is_rep_g0[state])) {
                if (!decode_bit(rc, p.is_rep0_long[state][pos_state])) {
                    state = state < FIRST_MATCH_STATE ? 9 : 11;
                    prev = byte_back(size_t{rep0} + 1);
                    *out++ = static_cast<unsigned char>(prev);
                    continue;
                }
            } else {
                uint32_t distance;
                if (!decode_bit(rc, p.is_rep_g1[state])) {
                    distance = s.rep[1];
                } else {
                    if (!decode_bit(rc, p.is_rep_g2[state])) {
                        distance = s.rep[2];
                    } else {
                        distance = s.rep[3];
                        s.rep[3] = s.rep[2];
                    }
                    s.rep[2] = s.rep[1];
                }
                s.rep[1] = rep0;
                rep0 = distance;
            }
            length = decode_length(rc, p.rep_len, pos_state);
            state = state < FIRST_MATCH_STATE ? 8 : 11;
        }
        const size_t n = std::min<size_t>(length, static_cast<size_t>(out_limit - out));
        copy_match(w, s.window_size, static_cast<size_t>(out - w), size_t{rep0} + 1, n);
        out += n;
        prev = out[-1];
        if (n < length) s.match_left = static_cast<unsigned>(length - n);
    }

    s.rc = rc;
    s.pos = static_cast<size_t>(out - w);
    s.state = state;
    s.rep[0] = rep0;
    s.prev = prev;
    return damage ? fail(s, damage) : true;
}

// Input enough for one more symbol, or false (damage set) when the packed data ran out under
// the last one.
bool input_ready(Lzma& s) {
    if (s.rc.in <= s.in_safe) return true;
    if (s.input_over) return fail(s, "packed data ends early");
    refill_input(s);
    return true;
}

bool input_left(const Lzma& s) { return s.rc.in < s.in_end || (!s.input_over && packed_bytes_left(*s.in) > 0); }

// After the last symbol: the coder's last normalisation takes the last packed byte, and a
// stream that ends where its encoder ended it leaves the code at zero.
bool finish_stream(Lzma& s, const char* unclean) {
    if (!input_ready(s)) return false;
    normalize(s.rc);
    if (s.rc.in > s.in_end) return fail(s, "packed data ends early");
    if (s.rc.code != 0) return fail(s, unclean);
    if (input_left(s)) return fail(s, PACKED_DATA_LEFT_OVER);
    s.finished = true;
    return true;
}

// At the header's size with an end marker announced: the next symbol must be that marker.
bool read_end_marker(Lzma& s) {
    if (!input_ready(s)) return false;
    RangeCoder& rc = s.rc;
    const unsigned pos_state = (s.base + static_cast<uint32_t>(s.pos)) & s.pb_mask;
    const bool marker = decode_bit(rc, s.probs.is_match[s.state][pos_state]) && !decode_bit(rc, s.probs.is_rep[s.state]) &&
                        decode_distance(rc, s.probs, decode_length(rc, s.probs.len, pos_state)) == END_MARKER_DISTANCE;
    // Past the packed data the symbol was decoded from padding, and tells nothing.
    if (rc.in > s.in_end) return fail(s, "packed data ends early");
    if (!marker) return fail(s, DATA_PAST_SIZE);
    return finish_stream(s, "the lzma stream does not end cleanly");
}

// Decodes into the window from pos up to the next piece's end; false with damage set.
bool decode_piece(Lzma& s) {
    if (s.pos == s.window_size) {
        s.base += static_cast<uint32_t>(s.window_size);
        s.pos = 0;
        s.full = true;
    }
    const size_t limit = s.pos + static_cast<size_t>(std::min<uint64_t>({OUTPUT_PIECE, s.window_size - s.pos, s.remaining}));
    if (s.match_left > 0) {
        const size_t n = std::min<size_t>(s.match_left, limit - s.pos);
        copy_match(s.window.get(), s.window_size, s.pos, size_t{s.rep[0]} + 1, n);
        s.pos += n;
        s.prev = s.window[s.pos - 1];
        s.match_left -= static_cast<unsigned>(n);
    }
    while (s.pos < limit && s.match_left == 0) {
        if (!input_ready(s)) return false;
        if (!decode_symbols(s, limit)) return false;
        if (s.rc.in > s.in_end) return fail(s, "packed data ends early");
        if (s.marker_seen) {
            if (!s.marker_expected) return fail(s, "an end marker in a member whose header announces none");
            return finish_stream(s, "the lzma stream does not end cleanly");
        }
    }
    return true;
}

Step lzma_next(void* state, Piece& piece, std::string& error) {
    Lzma& s = *static_cast<Lzma*>(state);
    piece = Piece();
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    if (s.finished) return Step::end;
    const size_t start = s.pos == s.window_size ? 0 : s.pos;
    bool ok = decode_piece(s);
    const size_t made = s.pos - start;
    s.remaining -= made;
    if (ok && !s.finished && s.remaining == 0) {
        if (s.match_left > 0) ok = fail(s, MATCH_PAST_SIZE);
        else if (s.marker_expected) ok = read_end_marker(s);
        else ok = finish_stream(s, DATA_PAST_SIZE);
    }
    if (made > 0) {
        piece = Piece{s.window.get() + start, made};
        return Step::more;
    }
    if (!ok) {
        error = s.damage;
        return Step::failed;
    }
    return Step::end;
}

}  // namespace

bool open_zip_lzma(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    unsigned char header[ZIP_LZMA_HEADER + LZMA_PROPS];
    for (unsigned char& b : header) {
        const int c = next_byte(in);
        if (c < 0) {
            error = "packed data ends early";
            return false;
        }
        b = static_cast<unsigned char>(c);
    }
    // The properties: lc, lp and pb in one byte ((pb * 5 + lp) * 9 + lc), then the dictionary
    // size, little-endian.
    const unsigned char* props = header + ZIP_LZMA_HEADER;
    if ((header[2] | header[3] << 8) != LZMA_PROPS || props[0] >= 9 * 5 * 5) {
        error = "bad lzma properties";
        return false;
    }
    const unsigned lc = props[0] % 9, lp = props[0] / 9 % 5, pb = props[0] / 45;
    const uint32_t dictionary = std::max(MIN_DICTIONARY, static_cast<uint32_t>(props[1]) | static_cast<uint32_t>(props[2]) << 8 |
                                                             static_cast<uint32_t>(props[3]) << 16 |
                                                             static_cast<uint32_t>(props[4]) << 24);
    // No distance reaches further back than the member is long: a window of the member's size
    // decodes the same, and a forged dictionary size costs no memory.
    const uint64_t reach = params.size_known ? std::min<uint64_t>(dictionary, params.size) : dictionary;
    if (reach > WINDOW_LIMIT) {
        error = "dictionary too large";
        return false;
    }
    return open_state<Lzma, lzma_next>(d, error, [&](Lzma& s, std::string& why) {
        s.in = &in;
        s.lc = lc;
        s.lp_mask = (1u << lp) - 1;
        s.pb_mask = (1u << pb) - 1;
        s.dictionary = dictionary;
        s.remaining = params.size_known ? params.size : UINT64_MAX;
        s.marker_expected = (params.variant & FLAG_END_MARKER) != 0 || !params.size_known;
        reset_probs(s.probs);
        const size_t contexts = size_t{1} << (lc + lp);
        s.window_size = static_cast<size_t>(std::max<uint64_t>(reach, 1)) + COPY_SLACK;
        s.memory = take_decoder_memory(s.window_size + COPY_SLACK + LITERAL_CODER * contexts * sizeof(uint16_t));
        s.literal = std::make_unique_for_overwrite<uint16_t[]>(LITERAL_CODER * contexts);
        if (contexts <= EAGER_LITERAL_CONTEXTS) std::fill_n(s.literal.get(), LITERAL_CODER * contexts, PROB_HALF);
        else s.literal_ready.resize(contexts);
        s.window = std::make_unique_for_overwrite<unsigned char[]>(s.window_size + COPY_SLACK);
        s.input.resize(PACKED_BLOCK + INPUT_MARGIN);
        s.rc.in = s.in_end = s.input.data();
        refill_input(s);
        // The coder's first byte is always zero; the next four are its code.
        if (s.in_end - s.rc.in < 5) {
            why = "packed data ends early";
            return false;
        }
        const unsigned char* b = s.rc.in;
        s.rc.code = static_cast<uint32_t>(b[1]) << 24 | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 8 | b[4];
        s.rc.in += 5;
        if (b[0] != 0 || s.rc.code == 0xFFFFFFFF) {
            why = "bad lzma data";
            return false;
        }
        return true;
    });
}

}  // namespace delvix::decode

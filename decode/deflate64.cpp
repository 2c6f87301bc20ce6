#include "decode/deflate64.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "decode/bit_reader.h"
#include "decode/huffman.h"

namespace delvix::decode {

namespace {

constexpr size_t HISTORY = 64 * 1024;  // bytes: the farthest a distance reaches back (49153 + 16383)
constexpr size_t MAX_MATCH = 65538;    // bytes: length code 285 with all its 16 extra bits set
constexpr size_t COPY_SLACK = 32;      // bytes: match copies move 16 at a time and may write past the match
// The window holds the history, a few pieces of output and room for one whole match past the
// last piece, so a match is always copied in one go, and the history is moved down only once
// every few pieces.
constexpr size_t PIECES_PER_SLIDE = 4;
constexpr size_t WINDOW_SIZE = HISTORY + PIECES_PER_SLIDE * OUTPUT_PIECE + MAX_MATCH + COPY_SLACK;

constexpr int LITLEN_ROOT_BITS = 10;
constexpr int DIST_ROOT_BITS = 8;
constexpr int CODE_LENGTH_ROOT_BITS = 7;
constexpr unsigned END_OF_BLOCK = 256;
constexpr unsigned LAST_LENGTH_SYMBOL = 285;
constexpr size_t MAX_LITLEN_CODES = 288;  // HLIT's 5 bits allow 288; symbols 286 and 287 never occur
constexpr size_t MAX_DIST_CODES = 32;     // all 32 are used by Deflate64
constexpr size_t CODE_LENGTH_CODES = 19;

// Base and extra bits of every length and distance code, as base << 8 | extra bits.
constexpr uint32_t code(uint32_t base, uint32_t extra) { return base << 8 | extra; }

constexpr uint32_t LENGTH_CODES[29] = {
    code(3, 0),   code(4, 0),   code(5, 0),   code(6, 0),   code(7, 0),   code(8, 0),
    code(9, 0),   code(10, 0),  code(11, 1),  code(13, 1),  code(15, 1),  code(17, 1),
    code(19, 2),  code(23, 2),  code(27, 2),  code(31, 2),  code(35, 3),  code(43, 3),
    code(51, 3),  code(59, 3),  code(67, 4),  code(83, 4),  code(99, 4),  code(115, 4),
    code(131, 5), code(163, 5), code(195, 5), code(227, 5),
    code(3, 16),  // 285: deflate's fixed 258 becomes 3 plus 16 extra bits
};

constexpr uint32_t DIST_CODES[MAX_DIST_CODES] = {
    code(1, 0),      code(2, 0),      code(3, 0),      code(4, 0),      code(5, 1),      code(7, 1),
    code(9, 2),      code(13, 2),     code(17, 3),     code(25, 3),     code(33, 4),     code(49, 4),
    code(65, 5),     code(97, 5),     code(129, 6),    code(193, 6),    code(257, 7),    code(385, 7),
    code(513, 8),    code(769, 8),    code(1025, 9),   code(1537, 9),   code(2049, 10),  code(3073, 10),
    code(4097, 11),  code(6145, 11),  code(8193, 12),  code(12289, 12), code(16385, 13), code(24577, 13),
    code(32769, 14), code(49153, 14),  // 30 and 31: Deflate64's own
};

constexpr uint8_t CODE_LENGTH_ORDER[CODE_LENGTH_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

struct FixedTables {
    HuffmanTable litlen;
    HuffmanTable dist;
};

FixedTables make_fixed_tables() {
    FixedTables t;
    uint8_t lengths[MAX_LITLEN_CODES];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    build_canonical(t.litlen, lengths, MAX_LITLEN_CODES, true, LITLEN_ROOT_BITS);
    uint8_t dist_lengths[MAX_DIST_CODES];
    std::fill(dist_lengths, dist_lengths + MAX_DIST_CODES, 5);
    build_canonical(t.dist, dist_lengths, MAX_DIST_CODES, true, DIST_ROOT_BITS);
    return t;
}

const FixedTables& fixed_tables() {
    static const FixedTables tables = make_fixed_tables();
    return tables;
}

enum class Phase { block_header, stored, huffman, finished, failed };

struct Deflate64 {
    LsbBitReader r;
    uint64_t size = 0;
    bool size_known = true;
    uint64_t produced = 0;  // decoded bytes so far
    std::unique_ptr<unsigned char[]> window;
    size_t pos = 0;        // where the next decoded byte goes
    size_t out_start = 0;  // the first decoded byte not yet handed out
    Phase phase = Phase::block_header;
    bool final_block = false;
    uint32_t stored_left = 0;
    const HuffmanTable* litlen = nullptr;
    const HuffmanTable* dist = nullptr;
    HuffmanTable dynamic_litlen;
    HuffmanTable dynamic_dist;
    HuffmanTable code_lengths;
    std::string error;  // kept, so that a call after the failure tells the same
};

bool fail(Deflate64& s, const char* reason) {
    s.phase = Phase::failed;
    // Damage found in the zero bits read past the end is the end's doing.
    s.error = exhausted(s.r) ? "packed data ends early" : reason;
    return false;
}

// Past the end of the block just decoded.
void end_block(Deflate64& s) { s.phase = s.final_block ? Phase::finished : Phase::block_header; }

bool read_dynamic_tables(Deflate64& s) {
    LsbBitReader& r = s.r;
    const size_t litlen_count = get_bits(r, 5) + 257;
    const size_t dist_count = get_bits(r, 5) + 1;
    const size_t code_length_count = get_bits(r, 4) + 4;
    uint8_t code_length_lengths[CODE_LENGTH_CODES] = {};
    for (size_t i = 0; i < code_length_count; ++i) code_length_lengths[CODE_LENGTH_ORDER[i]] = get_bits(r, 3);
    if (!build_canonical(s.code_lengths, code_length_lengths, CODE_LENGTH_CODES, true, CODE_LENGTH_ROOT_BITS))
        return fail(s, "over-subscribed code length code");

    uint8_t lengths[MAX_LITLEN_CODES + MAX_DIST_CODES];
    const size_t total = litlen_count + dist_count;
    size_t i = 0;
    while (i < total) {
        if (exhausted(r)) return fail(s, "packed data ends early");
        const int symbol = decode_symbol(s.code_lengths, r);
        if (symbol < 0) return fail(s, "invalid code length code");
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        size_t repeat = 0;
        if (symbol == 16) {
            if (i == 0) return fail(s, "code length repeat with no length before it");
            value = lengths[i - 1];
            repeat = 3 + get_bits(r, 2);
        } else if (symbol == 17) {
            repeat = 3 + get_bits(r, 3);
        } else {
            repeat = 11 + get_bits(r, 7);
        }
        if (repeat > total - i) return fail(s, "code lengths run past their count");
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    if (exhausted(r)) return fail(s, "packed data ends early");
    if (lengths[END_OF_BLOCK] == 0) return fail(s, "no end-of-block code");
    if (!build_canonical(s.dynamic_litlen, lengths, litlen_count, true, LITLEN_ROOT_BITS))
        return fail(s, "over-subscribed literal/length code");
    if (!build_canonical(s.dynamic_dist, lengths + litlen_count, dist_count, true, DIST_ROOT_BITS))
        return fail(s, "over-subscribed distance code");
    s.litlen = &s.dynamic_litlen;
    s.dist = &s.dynamic_dist;
    return true;
}

bool read_block_header(Deflate64& s) {
    LsbBitReader& r = s.r;
    if (exhausted(r)) return fail(s, "packed data ends early");
    s.final_block = get_bits(r, 1) != 0;
    switch (get_bits(r, 2)) {
        case 0: {
            align_to_byte(r);
            const uint32_t length = get_bits(r, 16);
            const uint32_t check = get_bits(r, 16);
            if (exhausted(r)) return fail(s, "packed data ends early");
            if ((length ^ check) != 0xFFFF) return fail(s, "stored block length and its complement disagree");
            s.stored_left = length;
            s.phase = Phase::stored;
            return true;
        }
        case 1:
            s.litlen = &fixed_tables().litlen;
            s.dist = &fixed_tables().dist;
            s.phase = Phase::huffman;
            return true;
        case 2:
            if (!read_dynamic_tables(s)) return false;
            s.phase = Phase::huffman;
            return true;
        default:
            return fail(s, "invalid block type");
    }
}

// A stored block's bytes, up to limit: first those already in the bit buffer, then straight
// from the packed input.
bool copy_stored(Deflate64& s, size_t limit) {
    LsbBitReader& r = s.r;
    PackedInput& in = *r.in;
    unsigned char* const window = s.window.get();
    while (s.stored_left > 0 && s.pos < limit) {
        if (r.count >= 8) {
            // The block starts on a byte boundary, so the buffer holds whole bytes; those
            // past the packed data are padding, not stream.
            if (static_cast<uint64_t>(r.count) <= r.padding * 8) return fail(s, "packed data ends early");
            window[s.pos++] = static_cast<unsigned char>(r.bits);
            drop_bits(r, 8);
            --s.stored_left;
            continue;
        }
        r.bits = 0;  // the fast refill may have left a part of the next byte above the count
        r.count = 0;
        if (in.pos == in.end && !refill(in)) return fail(s, "packed data ends early");
        const size_t n = std::min({static_cast<size_t>(s.stored_left), limit - s.pos,
                                   static_cast<size_t>(in.end - in.pos)});
        std::memcpy(window + s.pos, in.pos, n);
        in.pos += n;
        s.pos += n;
        s.stored_left -= static_cast<uint32_t>(n);
    }
    if (s.stored_left == 0) end_block(s);
    return true;
}

// Copies a match whose distance was checked against the output so far. Chunks of 16 (or 8)
// bytes read only bytes written at least that far back, so overlapping matches come out
// right; the last chunk may write up to 15 bytes past the match, into the window's slack.
inline void copy_match(unsigned char* out, size_t distance, size_t length) {
    const unsigned char* from = out - distance;
    unsigned char* const end = out + length;
    if (distance >= 16) {
        do {
            std::memcpy(out, from, 16);
            out += 16;
            from += 16;
        } while (out < end);
    } else if (distance >= 8) {
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < end);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else {
        while (out < end) *out++ = *from++;
    }
}

// The hot loop: literals and matches of a fixed or dynamic block until limit, the block's
// end, or damage. The bit buffer lives in locals here: the window's byte stores could
// otherwise alias it and force it back to memory on every byte.
bool decode_huffman(Deflate64& s, size_t limit) {
    LsbBitReader& r = s.r;
    uint64_t bits = r.bits;
    int count = r.count;
    unsigned char* const window = s.window.get();
    unsigned char* out = window + s.pos;
    unsigned char* const out_limit = window + limit;
    const uint32_t* const litlen = s.litlen->entries.data();
    const int litlen_root = s.litlen->root_bits;
    const uint64_t litlen_mask = (uint64_t{1} << litlen_root) - 1;
    const uint32_t* const dist = s.dist->entries.data();
    const int dist_root = s.dist->root_bits;
    const uint64_t dist_mask = (uint64_t{1} << dist_root) - 1;
    const char* damage = nullptr;

    while (out < out_limit) {
        // A literal/length code (15 bits at most) and its extra bits (16 at most) fit in 32.
        if (count < 32) refill_lsb(r, bits, count);
        uint32_t e = litlen[bits & litlen_mask];
        if (e & HUFFMAN_LINK) {
            bits >>= litlen_root;
            count -= litlen_root;
            e = litlen[(e >> 8) + (bits & ((uint64_t{1} << (e & 31)) - 1))];
        }
        int n = static_cast<int>(e & 31);
        if (n == 0) {
            damage = "invalid literal/length code";
            break;
        }
        bits >>= n;
        count -= n;
        const uint32_t symbol = e >> 8;
        if (symbol < END_OF_BLOCK) {
            *out++ = static_cast<unsigned char>(symbol);
            continue;
        }
        if (symbol == END_OF_BLOCK) {
            end_block(s);
            break;
        }
        if (symbol > LAST_LENGTH_SYMBOL) {
            damage = "invalid length code";
            break;
        }
        const uint32_t length_code = LENGTH_CODES[symbol - 257];
        n = static_cast<int>(length_code & 31);
        const size_t length = (length_code >> 8) + static_cast<size_t>(bits & ((uint64_t{1} << n) - 1));
        bits >>= n;
        count -= n;

        // A distance code (15 bits at most) and its extra bits (14 at most).
        if (count < 32) refill_lsb(r, bits, count);
        e = dist[bits & dist_mask];
        if (e & HUFFMAN_LINK) {
            bits >>= dist_root;
            count -= dist_root;
            e = dist[(e >> 8) + (bits & ((uint64_t{1} << (e & 31)) - 1))];
        }
        n = static_cast<int>(e & 31);
        if (n == 0) {
            damage = "invalid distance code";
            break;
        }
        bits >>= n;
        count -= n;
        const uint32_t dist_code = DIST_CODES[e >> 8];  // the table holds 32 symbols at most
        n = static_cast<int>(dist_code & 31);
        const size_t distance = (dist_code >> 8) + static_cast<size_t>(bits & ((uint64_t{1} << n) - 1));
        bits >>= n;
        count -= n;
        if (distance > static_cast<size_t>(out - window)) {
            damage = "distance reaches before the start of the output";
            break;
        }
        copy_match(out, distance, length);
        out += length;
    }

    r.bits = bits;
    r.count = count;
    s.pos = static_cast<size_t>(out - window);
    return damage ? fail(s, damage) : true;
}

// Moves the history and the bytes not yet handed out down to the window's start when the
// next piece and a whole match past it would not fit.
void slide_window(Deflate64& s) {
    if (s.out_start + OUTPUT_PIECE + MAX_MATCH + COPY_SLACK <= WINDOW_SIZE) return;
    const size_t keep_from = s.out_start - HISTORY;  // out_start is past several pieces here
    std::memmove(s.window.get(), s.window.get() + keep_from, s.pos - keep_from);
    s.pos -= keep_from;
    s.out_start -= keep_from;
}

Step next_deflate64(void* state, Piece& piece, std::string& error) {
    Deflate64& s = *static_cast<Deflate64*>(state);
    piece = Piece();
    if (s.phase == Phase::failed) {
        error = s.error;
        return Step::failed;
    }
    if (s.pos - s.out_start < OUTPUT_PIECE && s.phase != Phase::finished) {
        slide_window(s);
        const size_t limit = s.out_start + OUTPUT_PIECE;
        const size_t before = s.pos;
        bool ok = true;
        while (ok && s.pos < limit) {
            if (s.phase == Phase::block_header) {
                ok = read_block_header(s);
            } else if (s.phase == Phase::stored) {
                ok = copy_stored(s, limit);
            } else if (s.phase == Phase::huffman) {
                ok = decode_huffman(s, limit);
            } else {
                break;  // finished
            }
        }
        // Zero bits read past the end could have decoded as anything, the final block too.
        if (ok && exhausted(s.r)) ok = fail(s, "packed data ends early");
        s.produced += s.pos - before;
        if (ok && s.size_known && s.produced > s.size) ok = fail(s, "longer than its header");
        if (!ok) {
            error = s.error;
            return Step::failed;
        }
    }
    const size_t ready = s.pos - s.out_start;
    if (ready == 0) return Step::end;  // finished, and everything handed out
    piece.data = s.window.get() + s.out_start;
    piece.size = std::min(ready, OUTPUT_PIECE);
    s.out_start += piece.size;
    return Step::more;
}

}  // namespace

bool open_deflate64(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_state<Deflate64, next_deflate64>(decoder, error, [&](Deflate64& s, std::string&) {
        start_bits(s.r, in);
        s.size = params.size;
        s.size_known = params.size_known;
        s.window = std::make_unique_for_overwrite<unsigned char[]>(WINDOW_SIZE);
        return true;
    });
}

}  // namespace delvix::decode

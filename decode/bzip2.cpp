#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "decode/bit_reader.h"
#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

// bzip2's own CRC-32: the polynomial of ZIP's, fed from the high bit down, so that no
// library of the reflected kind computes it. Eight tables, eight bytes a step.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}

constexpr CrcTables CRC = make_crc_tables();

uint32_t crc_update(uint32_t crc, const unsigned char* p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        crc ^= uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        crc = CRC[7][crc >> 24] ^ CRC[6][(crc >> 16) & 0xFF] ^ CRC[5][(crc >> 8) & 0xFF] ^ CRC[4][crc & 0xFF] ^
              CRC[3][p[4]] ^ CRC[2][p[5]] ^ CRC[1][p[6]] ^ CRC[0][p[7]];
    }
    for (; n > 0; ++p, --n) crc = (crc << 8) ^ CRC[0][(crc >> 24) ^ *p];
    return crc;
}

constexpr uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr uint64_t END_MAGIC = 0x177245385090;
constexpr int MAX_GROUPS = 6;
constexpr int MAX_ALPHA = 258;
constexpr int MAX_CODE = 20;
constexpr int GROUP_SIZE = 50;
// What the largest block can use; selectors past it are read and dropped, as bzip2 does.
constexpr int MAX_SELECTORS = 2 + 900000 / GROUP_SIZE;
constexpr int FAST_BITS = 10;

const char* const DAMAGED = "bad bzip2 data";

// Blocks from this many rows on are walked as two stretches at once (below).
constexpr uint32_t TWO_STRETCHES_FROM = 4096;
constexpr uint32_t SPARE_SLACK = 8;

// One group's canonical code: codes of up to FAST_BITS bits by one look-up (symbol << 5 |
// length, 0 where a longer code or none begins), longer ones by their length's range.
struct HuffmanGroup {
    uint16_t fast[1 << FAST_BITS];
    uint32_t first[MAX_CODE + 2];  // the first code of each length
    uint32_t count[MAX_CODE + 2];
    uint32_t offset[MAX_CODE + 2];  // where that length's symbols begin in `sorted`
    uint16_t sorted[MAX_ALPHA];
    int max_length;
};

// False for an over-subscribed code; an incomplete one is kept, and its missing codes
// fail where they are met.
bool build_group(HuffmanGroup& g, const uint8_t* lengths, int alpha) {
    std::memset(g.count, 0, sizeof g.count);
    for (int s = 0; s < alpha; ++s) ++g.count[lengths[s]];
    uint64_t space = 0;
    g.max_length = 0;
    for (int l = 1; l <= MAX_CODE; ++l) {
        space += uint64_t{g.count[l]} << (MAX_CODE - l);
        if (g.count[l]) g.max_length = l;
    }
    if (space > (uint64_t{1} << MAX_CODE)) return false;
    uint32_t code = 0, at = 0;
    for (int l = 1; l <= MAX_CODE; ++l) {
        g.first[l] = code;
        g.offset[l] = at;
        code = (code + g.count[l]) << 1;
        at += g.count[l];
    }
    uint32_t next[MAX_CODE + 2];
    std::memcpy(next, g.offset, sizeof next);
    for (int s = 0; s < alpha; ++s) g.sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);
    std::memset(g.fast, 0, sizeof g.fast);
    for (int l = 1; l <= FAST_BITS && l <= g.max_length; ++l)
        for (uint32_t i = 0; i < g.count[l]; ++i) {
            const uint16_t entry = static_cast<uint16_t>(g.sorted[g.offset[l] + i] << 5 | l);
            const uint32_t from = (g.first[l] + i) << (FAST_BITS - l);
            for (uint32_t k = 0; k < (1u << (FAST_BITS - l)); ++k) g.fast[from + k] = entry;
        }
    return true;
}

// The next symbol, or -1 for bits that no code has. The reader holds at least MAX_CODE bits.
inline int decode_symbol(const HuffmanGroup& g, MsbBitReader& r) {
    const uint16_t e = g.fast[r.bits >> (64 - FAST_BITS)];
    if (e) {
        drop_bits(r, e & 31);
        return e >> 5;
    }
    for (int l = FAST_BITS + 1; l <= g.max_length; ++l) {
        const uint32_t code = static_cast<uint32_t>(r.bits >> (64 - l));
        if (code - g.first[l] < g.count[l]) {
            drop_bits(r, l);
            return g.sorted[g.offset[l] + code - g.first[l]];
        }
    }
    return -1;
}

struct Bzip2State {
    MsbBitReader bits;
    uint64_t size = 0;
    bool size_known = false;
    uint64_t produced = 0;

    uint32_t block_limit = 0;  // the stream's block size
    uint32_t capacity = 0;     // rows the arrays hold
    std::unique_ptr<uint32_t[]> tt;        // per row: its last-column byte, and the row after it in the text
    std::unique_ptr<uint32_t[]> previous;  // per row: the row before it in the text, and its last-column byte << 24
    std::unique_ptr<unsigned char[]> text;  // the block after the inverse transform
    std::unique_ptr<unsigned char[]> spare;  // the bytes of a walk whose place is not yet known
    uint32_t stream_crc = 0;

    // The block being given out, undoing the first run-length step as it goes.
    bool need_header = true;  // a stream header comes next
    bool in_block = false;
    bool stream_over = false;
    uint32_t block_size = 0, at = 0;
    uint32_t block_crc = 0, expected_block_crc = 0;
    int last = -1, same = 0;
    uint32_t repeat = 0;

    HuffmanGroup groups[MAX_GROUPS];
    uint8_t selectors[MAX_SELECTORS];

    unsigned char out[OUTPUT_PIECE];
    std::string damage;
};

inline uint32_t take(MsbBitReader& r, int n) { return get_bits(r, n); }

inline uint64_t take48(MsbBitReader& r) {
    const uint64_t high = take(r, 24);
    return high << 24 | take(r, 24);
}

// A stream header at the reader's place: "BZh" and the block size in 100,000s.
bool read_stream_header(Bzip2State& s) {
    if (take(s.bits, 24) != 0x425A68) return false;
    const uint32_t level = take(s.bits, 8);
    if (level < '1' || level > '9' || exhausted(s.bits)) return false;
    const uint32_t limit = (level - '0') * 100000;
    if (limit > s.capacity) {
        s.tt.reset(new uint32_t[limit]);
        s.previous.reset(new uint32_t[limit]);
        s.text.reset(new unsigned char[limit]);
        s.spare.reset(new unsigned char[limit + SPARE_SLACK]);
        s.capacity = limit;
    }
    s.block_limit = limit;
    s.stream_crc = 0;
    return true;
}

// A stretch of the block's text walked from both of its ends: forwards from its first row,
// the bytes going to ahead_out[0, 1, ...], and backwards from its last, the bytes going to
// behind_end[-1, -2, ...]. A row's byte is the low byte of tt (forwards) or the high byte of
// previous (backwards).
struct Stretch {
    uint32_t ahead;        // the next row forwards
    uint32_t behind;       // the next row backwards
    uint32_t behind_last;  // the row given last backwards (at first the row past the stretch)
    unsigned char* ahead_out;
    unsigned char* behind_end;
    uint32_t forwards = 0, backwards = 0;
};

// The two walks have met: nothing is left between them, or one row, the same next row of
// both.
inline bool met(const Stretch& s) { return s.ahead == s.behind_last || s.ahead == s.behind; }

inline void step(Stretch& s, const uint32_t* tt, const uint32_t* previous) {
    const uint32_t v = tt[s.ahead], w = previous[s.behind];
    s.ahead_out[s.forwards++] = static_cast<unsigned char>(v);
    s.behind_end[-1 - static_cast<ptrdiff_t>(s.backwards++)] = static_cast<unsigned char>(w >> 24);
    s.behind_last = s.behind;
    s.ahead = v >> 8;
    s.behind = w & 0xFFFFFF;
}

// Walks a stretch until its two ends meet, then gives the row between them, if any, once.
// False when they have not met within `most` steps.
inline bool walk_rest(Stretch& part, const uint32_t* tt, const uint32_t* previous, uint32_t most) {
    Stretch s = part;
    while (!met(s)) {
        if (s.forwards > most) return false;
        step(s, tt, previous);
    }
    if (s.ahead == s.behind) s.ahead_out[s.forwards++] = static_cast<unsigned char>(tt[s.ahead]);
    part = s;
    return true;
}

// The inverse transform as four chains of loads instead of two: the text is cut at the
// text place of a row picked in the middle of the table (a place unknown until the walks
// are over), and each part is walked from both ends. The bytes of the walks that start at
// the cut go to `spare` and are moved into place once the parts' lengths are known. False,
// with text and spare holding garbage, when the picked row is not on the origin's cycle or
// that cycle is shorter than the block (a block of one string repeated): the parts do not
// then add up to the block, and the caller walks it the plain way.
bool walk_two_stretches(const uint32_t* tt, const uint32_t* previous, uint32_t n, uint32_t origin, unsigned char* text,
                        unsigned char* spare, size_t spare_size) {
    const uint32_t first = tt[origin] >> 8;  // the row of the text's first byte
    const uint32_t cut = n / 2;
    if (cut == first) return false;
    // [0, cut's place), and [cut's place, n) whose last row is the origin.
    Stretch head{first, previous[cut] & 0xFFFFFF, cut, text, spare + spare_size};
    Stretch tail{cut, origin, first, spare, text + n};
    // Each walk on the one cycle of n rows meets within n / 2 steps. The loops work on
    // copies whose address is never taken, so that their fields stay in registers: the
    // byte stores could otherwise alias them.
    const uint32_t most = n / 2 + 1;
    Stretch h = head, t = tail;
    while (!met(h) && !met(t)) {
        if (h.forwards > most) return false;
        step(h, tt, previous);
        step(t, tt, previous);
    }
    head = h;
    tail = t;
    if (!walk_rest(head, tt, previous, most) || !walk_rest(tail, tt, previous, most)) return false;
    const uint32_t place = head.forwards + head.backwards;
    if (uint64_t{place} + tail.forwards + tail.backwards != n) return false;
    std::memcpy(text + head.forwards, spare + spare_size - head.backwards, head.backwards);
    std::memcpy(text + place, spare, tail.forwards);
    return true;
}

// Reads one block's tables and symbols and undoes the move-to-front and the
// Burrows-Wheeler transform into s.text. The header's magic has been read. False for a
// damaged block, with damage left empty unless the block is readable but not decoded.
bool decode_block(Bzip2State& s, std::string& damage) {
    MsbBitReader& r = s.bits;
    s.expected_block_crc = take(r, 32);
    if (take(r, 1)) {
        damage = "randomised bzip2 blocks are not decoded";
        return false;
    }
    const uint32_t origin = take(r, 24);

    unsigned char alphabet[256];
    int in_use = 0;
    const uint32_t ranges = take(r, 16);
    for (int i = 0; i < 16; ++i)
        if (ranges & (0x8000u >> i)) {
            const uint32_t used = take(r, 16);
            for (int j = 0; j < 16; ++j)
                if (used & (0x8000u >> j)) alphabet[in_use++] = static_cast<unsigned char>(i * 16 + j);
        }
    if (in_use == 0) return false;
    const int alpha = in_use + 2;

    const int group_count = static_cast<int>(take(r, 3));
    const int selector_count = static_cast<int>(take(r, 15));
    if (group_count < 2 || group_count > MAX_GROUPS || selector_count < 1) return false;
    uint8_t order[MAX_GROUPS] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < selector_count; ++i) {
        int j = 0;
        while (take(r, 1)) {
            if (++j >= group_count) return false;
        }
        const uint8_t g = order[j];
        for (; j > 0; --j) order[j] = order[j - 1];
        order[0] = g;
        if (i < MAX_SELECTORS) s.selectors[i] = g;
    }
    const int selectors = std::min(selector_count, MAX_SELECTORS);

    for (int g = 0; g < group_count; ++g) {
        uint8_t lengths[MAX_ALPHA];
        int length = static_cast<int>(take(r, 5));
        for (int sym = 0; sym < alpha; ++sym) {
            for (;;) {
                if (length < 1 || length > MAX_CODE || exhausted(r)) return false;
                if (!take(r, 1)) break;
                length += take(r, 1) ? -1 : 1;
            }
            lengths[sym] = static_cast<uint8_t>(length);
        }
        if (!build_group(s.groups[g], lengths, alpha)) return false;
    }

    // The symbols: runs of the front byte (RUNA, RUNB as bijective base-2 digits), a
    // move-to-front position plus one, or the end of the block.
    const uint32_t limit = s.block_limit;
    uint32_t* tt = s.tt.get();
    uint32_t counts[256] = {};
    unsigned char front[256] = {};
    std::memcpy(front, alphabet, in_use);
    const int end_of_block = in_use + 1;
    uint32_t n = 0, run = 0, weight = 1;
    int group = -1, left = 0;
    const HuffmanGroup* table = nullptr;
    for (;;) {
        if (left == 0) {
            if (++group >= selectors) return false;
            table = &s.groups[s.selectors[group]];
            left = GROUP_SIZE;
        }
        --left;
        if (r.count < MAX_CODE) fill(r);
        const int sym = decode_symbol(*table, r);
        if (sym < 0) return false;
        if (sym <= 1) {
            run += weight << sym;
            weight <<= 1;
            if (run > limit - n) return false;
            continue;
        }
        if (run) {
            const unsigned char b = front[0];
            counts[b] += run;
            for (uint32_t k = 0; k < run; ++k) tt[n + k] = b;
            n += run;
            run = 0;
            weight = 1;
        }
        if (sym == end_of_block) break;
        if (n >= limit) return false;
        const int pos = sym - 1;
        const unsigned char b = front[pos];
        // Most positions are small: those within the first word shift in one register,
        // the rest by memmove.
        if (std::endian::native == std::endian::little && pos < 8) {
            uint64_t word;
            std::memcpy(&word, front, 8);
            const uint64_t moved = pos == 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * pos + 8)) - 1;
            word = ((word << 8 | b) & moved) | (word & ~moved);
            std::memcpy(front, &word, 8);
        } else {
            std::memmove(front + 1, front, pos);
            front[0] = b;
        }
        ++counts[b];
        tt[n++] = b;
    }
    if (exhausted(r)) return false;
    if (origin >= n) return false;

    // Each row's successor (in tt, beside its own byte) and predecessor (in previous): the
    // text is then walked from its start forwards and from its end backwards at once, two
    // independent chains of loads instead of one.
    uint32_t start[256];
    uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
        start[b] = sum;
        sum += counts[b];
    }
    uint32_t* previous = s.previous.get();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t b = tt[i] & 0xFF;
        const uint32_t j = start[b]++;
        tt[j] |= i << 8;
        previous[i] = j | b << 24;
    }
    unsigned char* text = s.text.get();
    if (n < TWO_STRETCHES_FROM || !walk_two_stretches(tt, previous, n, origin, text, s.spare.get(), n + SPARE_SLACK)) {
        const uint32_t backward = n / 2;
        uint32_t p = tt[origin] >> 8, q = origin;
        for (uint32_t k = 0; k < backward; ++k) {
            const uint32_t v = tt[p], w = previous[q];
            text[k] = static_cast<unsigned char>(v);
            text[n - 1 - k] = static_cast<unsigned char>(w >> 24);
            p = v >> 8;
            q = w & 0xFFFFFF;
        }
        if (n - backward > backward) text[backward] = static_cast<unsigned char>(tt[p]);
    }

    s.block_size = n;
    s.at = 0;
    s.last = -1;
    s.same = 0;
    s.repeat = 0;
    s.block_crc = 0xFFFFFFFF;
    s.in_block = true;
    return true;
}

// Gives out the current block's bytes, a run of four equal bytes followed by a count of
// more, into out[filled...]; returns the bytes added. The state is worked on in locals:
// stores through `out` could otherwise alias it and force a reload every byte.
size_t give_block(Bzip2State& s, size_t filled) {
    unsigned char* const out = s.out;
    const unsigned char* const text = s.text.get();
    const size_t begin = filled;
    const uint32_t size = s.block_size;
    uint32_t at = s.at, repeat = s.repeat;
    int last = s.last, same = s.same;
    while (filled < OUTPUT_PIECE) {
        if (repeat) {
            const size_t m = std::min<size_t>(repeat, OUTPUT_PIECE - filled);
            std::memset(out + filled, last, m);
            filled += m;
            repeat -= static_cast<uint32_t>(m);
            continue;
        }
        if (at == size) break;
        if (same == 4) {
            repeat = text[at++];
            same = 0;
            continue;
        }
        // Plain bytes up to the fourth of a run, the room or the block's end.
        const size_t m = std::min<size_t>(size - at, OUTPUT_PIECE - filled);
        const unsigned char* from = text + at;
        unsigned char* to = out + filled;
        size_t i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes a step while none of them is the fourth of a run: flag each byte
            // equal to the one before it, then look for three flags in a row, counting those
            // of the run already given.
            constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full, HIGH = 0x8080808080808080ull;
            while (i + 8 <= m) {
                uint64_t x;
                std::memcpy(&x, from + i, 8);
                const uint64_t e = x ^ (x << 8 | static_cast<uint64_t>(last & 0xFF));
                uint64_t equal = ~(((e & LOW7) + LOW7) | e) & HIGH;
                if (same == 0) equal &= ~uint64_t{0x80};  // the byte after a count starts a run
                const uint64_t one_before = same >= 2 ? 0x80 : 0;
                const uint64_t two_before = (same >= 3 ? 0x80 : 0) | (same >= 2 ? 0x8000 : 0);
                if (equal & (equal << 8 | one_before) & (equal << 16 | two_before)) break;
                std::memcpy(to + i, &x, 8);
                i += 8;
                last = static_cast<int>(x >> 56);
                same = equal >> 63 ? (equal >> 55 & 1 ? 3 : 2) : 1;
            }
        }
        while (i < m) {
            const int b = from[i];
            to[i++] = static_cast<unsigned char>(b);
            same = b == last ? same + 1 : 1;
            last = b;
            if (same == 4) break;
        }
        at += static_cast<uint32_t>(i);
        filled += i;
    }
    s.at = at;
    s.repeat = repeat;
    s.last = last;
    s.same = same;
    s.block_crc = crc_update(s.block_crc, out + begin, filled - begin);
    return filled - begin;
}

// After a stream's end: another stream follows only while the member is not yet complete
// (several streams in one member are taken as one, as bzip2 itself does); whatever else
// follows is left unread.
bool next_stream_follows(Bzip2State& s) {
    if (s.size_known && s.produced >= s.size) return false;
    drop_bits(s.bits, s.bits.count % 8);
    fill(s.bits);
    const int real_bits = s.bits.count - static_cast<int>(std::min<uint64_t>(s.bits.padding * 8, 64));
    return real_bits >= 32 && peek_bits(s.bits, 24) == 0x425A68;
}

// Damage met while a block was read from the zero bits past the end of the packed data
// is the data ending early.
bool fail_at(Bzip2State& s, const char* what, std::string& damage) {
    damage = exhausted(s.bits) ? "packed data ends early" : what;
    return false;
}

bool fill_bzip2(Bzip2State& s, size_t& filled, std::string& damage) {
    while (filled < OUTPUT_PIECE) {
        if (s.in_block) {
            const size_t added = give_block(s, filled);
            filled += added;
            s.produced += added;
            if (s.at < s.block_size || s.repeat) continue;
            s.in_block = false;
            const uint32_t crc = ~s.block_crc;
            if (crc != s.expected_block_crc) return fail_at(s, DAMAGED, damage);
            s.stream_crc = (s.stream_crc << 1 | s.stream_crc >> 31) ^ crc;
            continue;
        }
        if (s.stream_over) return true;
        if (s.need_header) {
            if (!read_stream_header(s)) return fail_at(s, DAMAGED, damage);
            s.need_header = false;
        }
        const uint64_t magic = take48(s.bits);
        if (magic == BLOCK_MAGIC) {
            if (!decode_block(s, damage)) return damage.empty() ? fail_at(s, DAMAGED, damage) : false;
            continue;
        }
        if (magic != END_MAGIC) return fail_at(s, DAMAGED, damage);
        const uint32_t crc = take(s.bits, 32);
        if (exhausted(s.bits) || crc != s.stream_crc) return fail_at(s, DAMAGED, damage);
        if (next_stream_follows(s)) s.need_header = true;
        else s.stream_over = true;
    }
    return true;
}

}  // namespace

bool open_bzip2(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_state<Bzip2State, next_by_filling<Bzip2State, fill_bzip2>>(d, error, [&](Bzip2State& s, std::string&) {
        s.size = params.size;
        s.size_known = params.size_known;
        start_bits(s.bits, in);
        return true;
    });
}

}  // namespace delvix::decode

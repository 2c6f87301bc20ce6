#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/zip_legacy.h"

namespace delvix::decode {

namespace {

constexpr int FIRST_WIDTH = 9;   // bits per code at the start
constexpr int MAX_WIDTH = 13;    // bits per code at most
constexpr unsigned CODES = 1u << MAX_WIDTH;
constexpr unsigned ESCAPE = 256;        // the next code says what to do:
constexpr unsigned ESCAPE_GROW = 1;     //   read codes one bit wider from here on
constexpr unsigned ESCAPE_CLEAR = 2;    //   free every code that is no other code's prefix
constexpr unsigned FIRST_FREE = 257;    // the first code the table assigns
constexpr uint16_t UNUSED = 0xFFFF;     // the parent of a code not in the table
// A code's string runs through its parents to a byte, each code once: at most every assigned
// code and one byte. A longer chain loops and is damage.
constexpr size_t MAX_STRING = CODES;
constexpr uint64_t FREE_WORDS = CODES / 64;

struct ShrinkState {
    LsbBitReader bits;
    uint64_t remaining = 0;   // bytes still to give
    std::string damage;       // why the stream failed, told once the bytes before it are out
    int width = FIRST_WIDTH;
    bool started = false;     // a data code has been read
    unsigned previous = 0;    // the last data code read
    uint8_t first = 0;        // the first byte of the last string given
    uint16_t parent[CODES];   // UNUSED for a free code; bytes (0-255) have no parent
    uint8_t value[CODES];     // the last byte of the code's string
    // How many codes in the table name this one as parent. A partial clear can free a code
    // whose child is added just after (the child keeps naming the slot, and whatever takes the
    // slot next becomes its parent), so the count belongs to the slot, not to its tenant.
    uint16_t children[CODES];
    uint64_t free_map[FREE_WORDS];  // a set bit: the code is free
    // Every code that may be childless: each new code, and each parent a clear left childless.
    // A partial clear reads only these, so that it costs what the codes since the last one did.
    std::vector<uint16_t> leaf_candidates;
    std::vector<uint16_t> doomed;
    uint8_t doomed_mark[CODES];
    uint8_t string[MAX_STRING];
    unsigned char out[OUTPUT_PIECE];
};

bool in_table(const ShrinkState& s, unsigned code) { return code < ESCAPE || s.parent[code] != UNUSED; }

void set_free(ShrinkState& s, unsigned code, bool free) {
    const uint64_t bit = uint64_t{1} << (code % 64);
    if (free)
        s.free_map[code / 64] |= bit;
    else
        s.free_map[code / 64] &= ~bit;
}

// The codes are assigned lowest free code first.
int lowest_free(const ShrinkState& s) {
    for (uint64_t w = FIRST_FREE / 64; w < FREE_WORDS; ++w)
        if (s.free_map[w] != 0) return static_cast<int>(w * 64 + std::countr_zero(s.free_map[w]));
    return -1;
}

void init_table(ShrinkState& s) {
    for (unsigned c = 0; c < CODES; ++c) {
        s.parent[c] = UNUSED;
        s.value[c] = static_cast<uint8_t>(c);
        s.children[c] = 0;
        s.doomed_mark[c] = 0;
    }
    std::memset(s.free_map, 0, sizeof s.free_map);
    for (unsigned c = FIRST_FREE; c < CODES; ++c) set_free(s, c, true);
    s.leaf_candidates.reserve(CODES);
    s.doomed.reserve(CODES);
}

// Adds the string of `parent` followed by `byte`; false when the table is full.
bool add_code(ShrinkState& s, unsigned parent, uint8_t byte, unsigned& code) {
    const int slot = lowest_free(s);
    if (slot < 0) return false;
    code = static_cast<unsigned>(slot);
    s.parent[code] = static_cast<uint16_t>(parent);
    s.value[code] = byte;
    set_free(s, code, false);
    ++s.children[parent];
    s.leaf_candidates.push_back(static_cast<uint16_t>(code));
    return true;
}

// Frees the codes that are no other code's prefix, all at once: a parent left childless by
// this clear stays until the next one.
void partial_clear(ShrinkState& s) {
    s.doomed.clear();
    for (uint16_t c : s.leaf_candidates) {
        if (s.parent[c] == UNUSED || s.children[c] != 0 || s.doomed_mark[c]) continue;
        s.doomed_mark[c] = 1;
        s.doomed.push_back(c);
    }
    s.leaf_candidates.clear();
    for (uint16_t c : s.doomed) {
        s.doomed_mark[c] = 0;
        const unsigned p = s.parent[c];
        s.parent[c] = UNUSED;
        set_free(s, c, true);
        if (--s.children[p] == 0 && p >= FIRST_FREE && s.parent[p] != UNUSED)
            s.leaf_candidates.push_back(static_cast<uint16_t>(p));
    }
}

// Spells the string of a code in the table into the end of s.string; gives where it starts,
// or false when the chain meets a free code or loops (damage).
bool spell(ShrinkState& s, unsigned code, size_t& start) {
    size_t pos = MAX_STRING;
    for (;;) {
        if (pos == 0 || !in_table(s, code)) return false;
        s.string[--pos] = s.value[code];
        if (code < ESCAPE) break;
        code = s.parent[code];
    }
    start = pos;
    s.first = s.string[pos];
    return true;
}

// One data code: its string into s.string from start, and the table grown the way the
// compressor grew its own.
bool take_code(ShrinkState& s, unsigned code, size_t& start, std::string& error) {
    if (!s.started) {
        if (code >= ESCAPE) {
            error = "bad code";
            return false;
        }
        s.started = true;
        s.previous = code;
        return spell(s, code, start);
    }
    unsigned added = 0;
    if (in_table(s, code)) {
        if (!spell(s, code, start)) {
            error = "bad code";
            return false;
        }
        // The previous string and this one's first byte. Not needed once the member is
        // complete, so a table that filled with the last code is no error.
        const uint64_t length = MAX_STRING - start;
        if (length < s.remaining && !add_code(s, s.previous, s.first, added)) {
            error = "code table full";
            return false;
        }
    } else {
        // The code the table is about to assign (KwKwK): the previous string and its own
        // first byte. Any other free code is damage.
        if (!add_code(s, s.previous, s.first, added)) {
            error = "code table full";
            return false;
        }
        if (added != code || !spell(s, code, start)) {
            error = "bad code";
            return false;
        }
    }
    s.previous = code;
    return true;
}

// Decodes into s.out until it is nearly full or the member is complete; false on damage.
bool fill_piece(ShrinkState& s, size_t& filled, std::string& error) {
    while (s.remaining > 0 && filled + MAX_STRING <= OUTPUT_PIECE) {
        const unsigned code = get_bits(s.bits, s.width);
        if (code == ESCAPE) {
            const unsigned what = get_bits(s.bits, s.width);
            if (exhausted(s.bits)) break;
            if (what == ESCAPE_GROW && s.width < MAX_WIDTH) {
                ++s.width;
            } else if (what == ESCAPE_CLEAR) {
                partial_clear(s);
            } else {
                error = what == ESCAPE_GROW ? "code width past 13 bits" : "bad escape code";
                return false;
            }
            continue;
        }
        if (exhausted(s.bits)) break;
        size_t start = 0;
        if (!take_code(s, code, start, error)) return false;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(MAX_STRING - start, s.remaining));
        std::memcpy(s.out + filled, s.string + start, length);
        filled += length;
        s.remaining -= length;
    }
    if (exhausted(s.bits)) {
        error = "packed data ends early";
        return false;
    }
    return true;
}

}  // namespace

bool open_zip_shrink(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    if (!require_known_size(params, error)) return false;
    return open_state<ShrinkState, next_by_filling<ShrinkState, fill_piece>>(
        decoder, error, [&](ShrinkState& s, std::string&) {
            start_bits(s.bits, in);
            s.remaining = params.size;
            init_table(s);
            return true;
        });
}

}  // namespace delvix::decode

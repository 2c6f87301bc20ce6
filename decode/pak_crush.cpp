// PAK's crushed method (ARC header type 10): an LZW, then ARC's 0x90 run coding.
//
// The LZW codes are read least significant bit first. Code 256 ends the stream, codes
// from 257 name strings of the dictionary, each one string it already has plus one byte.
// Codes come in one of two framings, and the decoder follows the encoder's choice by
// keeping the same count: of the last 500 codes, how many named strings.
// - Fewer than 375 strings: a flag bit before each code, 0 for a literal in the next 8
//   bits, 1 for a string whose code less 256 is in the next `width` bits.
// - Otherwise no flag: every code takes `width` bits, and a literal arrives with its 8
//   bits inverted.
// The width starts at 1 bit and grows by one whenever the dictionary's strings reach the
// next power of two (less the 256 literals, in the second framing).
//
// When the dictionary is full (8,192 codes) it is not cleared: each new string takes the
// place of one that has not been used for a while. Every string has a small count, 2 when
// it is made and 4 whenever it or a longer string built on it is used; a scan goes round
// the string codes from where it last stopped, counting each one down, and stops at the
// first to reach zero. The lowest count it passed is the one replaced. The counts are
// bytes: one already at zero wraps to 255. The strings built on a replaced one keep
// pointing at its code, so they change with it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/pak_methods.h"

namespace delvix::decode {

namespace {

constexpr unsigned CODES = 8192;
constexpr unsigned END_CODE = 256;
constexpr unsigned FIRST_STRING = 257;
constexpr int MAX_WIDTH = 13;            // bits: CODES - FIRST_STRING strings fit in 13
constexpr unsigned RECENT = 500;         // codes in the framing count
constexpr unsigned FLAG_BELOW = 375;     // strings among them under which codes carry the flag
constexpr uint8_t USED = 4;              // a string's count when it is used
constexpr uint8_t MADE = 2;              // and when it is made
constexpr int NO_CODE = -1;
constexpr unsigned char RUN_MARK = 0x90;

struct CrushState {
    LsbBitReader bits;
    PackedInput* in = nullptr;

    // The dictionary: each code's last byte and the code of the rest (NO_CODE for a literal).
    int16_t prefix[CODES];
    uint8_t last_byte[CODES];
    uint8_t count[CODES];
    unsigned codes_used = FIRST_STRING;
    int previous = NO_CODE;  // the last code read
    unsigned scan_at = FIRST_STRING;

    int width = 1;
    unsigned next_growth = 2;  // strings at which the width grows
    bool flagged = true;       // codes carry the literal/string flag bit
    bool recent[RECENT] = {};
    unsigned recent_at = 0;
    unsigned recent_strings = 0;

    // One code's string, last byte first, and how much of it the run coding has taken.
    unsigned char string[CODES];
    unsigned string_left = 0;

    // The run coding: the byte a run repeats, and what is still owed.
    int run_byte = NO_CODE;
    bool after_mark = false;
    unsigned run_left = 0;

    bool ended = false;
    std::vector<unsigned char> out;
};

unsigned growth_point(int width, bool flagged) {
    const unsigned codes = 1u << width;
    return flagged ? codes : codes - 256;
}

// The first byte of a code's string: the literal at the end of its prefix chain, or -1
// when the chain is longer than the dictionary (only a damaged stream makes a loop).
int first_byte(const CrushState& s, unsigned code) {
    for (unsigned steps = 0; steps < CODES; ++steps) {
        if (s.prefix[code] == NO_CODE) return s.last_byte[code];
        code = static_cast<unsigned>(s.prefix[code]);
    }
    return -1;
}

// Takes the bits of one code; -1 for the end of the packed data.
int read_code(CrushState& s) {
    unsigned code;
    if (s.flagged) {
        code = get_bits(s.bits, 1) ? get_bits(s.bits, s.width) + 256 : get_bits(s.bits, 8);
    } else {
        code = get_bits(s.bits, s.width);
        if (code < 256) code ^= 0xFF;
    }
    return exhausted(s.bits) ? -1 : static_cast<int>(code);
}

// Keeps the strings-among-the-last-500 count, and switches framing when it says so.
void count_recent(CrushState& s, bool is_string) {
    if (s.recent[s.recent_at]) --s.recent_strings;
    s.recent[s.recent_at] = is_string;
    if (is_string) ++s.recent_strings;
    s.recent_at = (s.recent_at + 1) % RECENT;
    const bool flagged = s.recent_strings < FLAG_BELOW;
    if (flagged != s.flagged) {
        s.flagged = flagged;
        s.next_growth = growth_point(s.width, flagged);
    }
}

// The code whose string the full dictionary gives up for the next one.
unsigned pick_replaced(CrushState& s) {
    unsigned lowest_code = 0;
    int lowest = 256;
    unsigned code = s.scan_at;
    do {
        code = code + 1 == CODES ? FIRST_STRING : code + 1;
        if (s.count[code] < lowest) {
            lowest = s.count[code];
            lowest_code = code;
        }
        --s.count[code];
    } while (s.count[code] != 0 && code != s.scan_at);
    s.scan_at = code;
    return lowest_code;
}

// Reads one code and fills string with its bytes. False with error set for damage; sets
// ended at the end code.
bool next_string(CrushState& s, std::string& error) {
    const int read = read_code(s);
    if (read < 0) {
        error = s.in->short_read ? "the archive file ends inside the member's packed data"
                                 : "the packed data ends before the end code";
        return false;
    }
    const auto code = static_cast<unsigned>(read);
    if (code == END_CODE) {
        s.ended = true;
        if (packed_bytes_left(s.bits) == 0) return true;
        error = PACKED_DATA_LEFT_OVER;
        return false;
    }
    const bool known = code < s.codes_used;
    const bool full = s.codes_used == CODES;
    if (!known && (full || code != s.codes_used || s.previous == NO_CODE)) {
        error = "crushed: a code the dictionary does not have yet";
        return false;
    }

    if (known) {
        unsigned c = code;
        for (unsigned steps = 0;; ++steps) {
            if (steps == CODES) {
                error = "crushed: a dictionary string that loops";
                return false;
            }
            s.count[c] = USED;
            if (s.prefix[c] == NO_CODE) break;
            c = static_cast<unsigned>(s.prefix[c]);
        }
    }
    count_recent(s, code >= FIRST_STRING);

    if (s.previous != NO_CODE) {
        // The new string is the previous one plus the first byte of this one; a code
        // that is the new string itself starts with the previous one's first byte.
        unsigned made;
        if (!full) {
            made = s.codes_used++;
        } else {
            made = pick_replaced(s);
        }
        s.prefix[made] = static_cast<int16_t>(s.previous);
        // The prefix is set first: when made is this code (a new string, or a replaced
        // one that this code names), its first byte is the previous string's.
        const int first = first_byte(s, code);
        if (first < 0) {
            error = "crushed: a dictionary string that loops";
            return false;
        }
        s.last_byte[made] = static_cast<uint8_t>(first);
        s.count[made] = MADE;
    }
    s.previous = static_cast<int>(code);

    unsigned length = 0;
    for (unsigned c = code;; c = static_cast<unsigned>(s.prefix[c])) {
        if (length == CODES) {
            error = "crushed: a dictionary string that loops";
            return false;
        }
        s.string[length++] = s.last_byte[c];
        if (s.prefix[c] == NO_CODE) break;
    }
    s.string_left = length;

    if (s.codes_used - FIRST_STRING >= s.next_growth) {
        if (s.width == MAX_WIDTH) {
            error = "crushed: codes wider than 13 bits";  // the growth points stop at 13; defensive
            return false;
        }
        ++s.width;
        s.next_growth = growth_point(s.width, s.flagged);
    }
    return true;
}

// One byte of LZW output through the run coding: a mark and a count n repeats the last
// byte n - 1 more times; a mark and 0 is the mark byte itself, which a run may repeat.
bool unrun(CrushState& s, unsigned char c, std::string& error) {
    if (s.after_mark) {
        s.after_mark = false;
        if (c == 0) {
            s.run_byte = RUN_MARK;
            s.out.push_back(RUN_MARK);
        } else if (s.run_byte == NO_CODE) {
            error = "crushed: a run before the first byte";
            return false;
        } else {
            s.run_left = c - 1u;
        }
    } else if (c == RUN_MARK) {
        s.after_mark = true;
    } else {
        s.run_byte = c;
        s.out.push_back(c);
    }
    return true;
}

Step crush_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<CrushState*>(state);
    piece = Piece();
    s.out.clear();
    while (s.out.size() < OUTPUT_PIECE) {
        if (s.run_left > 0) {
            const size_t n = std::min<size_t>(s.run_left, OUTPUT_PIECE - s.out.size());
            s.out.insert(s.out.end(), n, static_cast<unsigned char>(s.run_byte));
            s.run_left -= static_cast<unsigned>(n);
        } else if (s.string_left > 0) {
            if (!unrun(s, s.string[--s.string_left], error)) return Step::failed;
        } else if (s.ended) {
            break;
        } else if (!next_string(s, error)) {
            return Step::failed;
        }
    }
    if (s.out.empty()) {
        if (s.after_mark) {
            error = "crushed: the stream ends inside a run";
            return Step::failed;
        }
        return Step::end;
    }
    piece.data = s.out.data();
    piece.size = s.out.size();
    return Step::more;
}

}  // namespace

bool open_pak_crushed(MethodDecoder& decoder, PackedInput& in, const MethodParams&, std::string& error) {
    return open_state<CrushState, crush_next>(decoder, error, [&](CrushState& s, std::string&) {
        s.in = &in;
        start_bits(s.bits, in);
        for (unsigned c = 0; c < CODES; ++c) {
            s.prefix[c] = NO_CODE;
            s.last_byte[c] = static_cast<uint8_t>(c);
            s.count[c] = 0;
        }
        s.out.reserve(OUTPUT_PIECE);
        return true;
    });
}

}  // namespace delvix::decode

// LZW as Unix compress does it, with codes that grow from 9 bits to a maximum and a clear
// code that starts the table again: ARC's method 8 (crunched, 12 bits, then RLE), ARC's
// method 9 (squashed, 13 bits) and ZOO's method 1 (13 bits, with an end code).
#include <algorithm>
#include <cstdint>

#include "decode/arc_methods.h"
#include "decode/arc_rle.h"
#include "decode/bit_reader.h"

namespace delvix::decode {

namespace {

constexpr int START_BITS = 9;
constexpr int MOST_BITS = 13;
constexpr unsigned MOST_CODES = 1u << MOST_BITS;
constexpr unsigned CLEAR = 256;
constexpr int CRUNCH_BITS = 12;  // the only maximum ARC's method 8 names in its first byte

struct LzwFormat {
    int max_bits;
    unsigned first_free;  // the first code of a string made from the data
    int end_code;         // -1: none
    // ARC writes its codes in groups of 8 (as many bytes as the code has bits) and starts a
    // new group whenever the code width changes or the table is cleared, leaving the rest
    // of the group unused; ZOO writes them end to end.
    bool groups;
    bool bits_byte;  // the data starts with a byte that gives the maximum width
    bool rle;
};

constexpr LzwFormat ARC_CRUNCHED{CRUNCH_BITS, 257, -1, true, true, true};
constexpr LzwFormat ARC_SQUASHED{MOST_BITS, 257, -1, true, false, false};
constexpr LzwFormat ZOO_LZW{MOST_BITS, 258, 257, false, false, false};

struct LzwState {
    PackedInput* in = nullptr;
    LzwFormat format{};
    unsigned table_size = 0;  // 1 << max_bits
    uint16_t prefix[MOST_CODES] = {};
    uint8_t suffix[MOST_CODES] = {};
    uint8_t stack[MOST_CODES + 1] = {};  // the string being written, last byte first
    unsigned depth = 0;

    int width = START_BITS;
    unsigned free_code = 0;  // the code the next string gets
    bool need_first = true;  // the next code is the first after the start or a clear
    unsigned oldcode = 0;
    uint8_t finchar = 0;
    bool over = false;

    LsbBitReader bits;
    // ARC: the bits of the current group of codes not yet taken.
    unsigned group_left = 0;
    bool new_group = true;    // a clear asks for a new group at the next read

    ArcOutput out;
};

// compress's own reader gives the first code after a clear a dummy entry (256) and the
// codes after it the entries from 257; starting at the first free code without it gives
// the same table.
void reset_table(LzwState& s) {
    s.width = START_BITS;
    s.free_code = s.format.first_free;
    s.need_first = true;
    s.new_group = true;
}

// The width grows when the next string's code would not fit in it.
void grow_width(LzwState& s) {
    if (s.width < s.format.max_bits && s.free_code >= (1u << s.width)) {
        ++s.width;
        s.new_group = true;
    }
}

// The next code, or -1 where the packed data ends.
int read_code(LzwState& s) {
    grow_width(s);
    if (!s.format.groups) {
        uint32_t code = get_bits(s.bits, s.width);
        return exhausted(s.bits) ? -1 : static_cast<int>(code);
    }
    const unsigned width = static_cast<unsigned>(s.width);
    if (s.new_group || s.group_left < width) {
        // The rest of the group goes unread; the next one is as many bytes as a code has bits.
        while (s.group_left > 0) {
            const unsigned n = std::min(s.group_left, 32u);
            get_bits(s.bits, static_cast<int>(n));
            s.group_left -= n;
        }
        s.group_left = width * 8;
        s.new_group = false;
    }
    // Only whole codes count: a last group cut short holds as many as fit.
    uint32_t code = get_bits(s.bits, s.width);
    s.group_left -= width;
    return exhausted(s.bits) ? -1 : static_cast<int>(code);
}

SourceStep lzw_source(void* state, unsigned char* out, size_t room, size_t& written, std::string& error) {
    auto* s = static_cast<LzwState*>(state);
    written = 0;
    while (written < room) {
        if (s->depth > 0) {
            size_t n = s->depth < room - written ? s->depth : room - written;
            for (size_t i = 0; i < n; ++i) out[written++] = s->stack[--s->depth];
            continue;
        }
        if (s->over) break;
        int read = read_code(*s);
        if (read < 0) {
            s->over = true;
            if (s->format.end_code >= 0) {
                error = s->in->short_read ? "the archive file ends inside the member's packed data"
                                          : "the LZW data ends before its end code";
                return SourceStep::failed;
            }
            break;
        }
        unsigned code = static_cast<unsigned>(read);
        if (static_cast<int>(code) == s->format.end_code) {
            s->over = true;
            if (packed_bytes_left(s->bits) > 0) {
                error = PACKED_DATA_LEFT_OVER;
                return SourceStep::failed;
            }
            break;
        }
        if (code == CLEAR) {
            reset_table(*s);
            continue;
        }
        if (s->need_first) {
            if (code >= 256) {
                error = "the LZW data's first code after a start is " + std::to_string(code) + ", no byte";
                return SourceStep::failed;
            }
            s->need_first = false;
            s->oldcode = code;
            s->finchar = static_cast<uint8_t>(code);
            out[written++] = s->finchar;
            continue;
        }
        if (code > s->free_code) {
            error = "the LZW data holds the code " + std::to_string(code) + " before it was made";
            return SourceStep::failed;
        }
        unsigned walk = code;
        if (code == s->free_code) {  // the string about to be made: the last one and its first byte
            s->stack[s->depth++] = s->finchar;
            walk = s->oldcode;
        }
        // Every string's prefix is an older code, so the walk ends within the table's size.
        while (walk >= 256) {
            if (s->depth >= MOST_CODES) {
                error = "the LZW data's string table loops";
                return SourceStep::failed;
            }
            s->stack[s->depth++] = s->suffix[walk];
            walk = s->prefix[walk];
        }
        s->finchar = static_cast<uint8_t>(walk);
        s->stack[s->depth++] = s->finchar;
        if (s->free_code < s->table_size) {
            s->prefix[s->free_code] = static_cast<uint16_t>(s->oldcode);
            s->suffix[s->free_code] = s->finchar;
            ++s->free_code;
        }
        s->oldcode = code;
    }
    if (written > 0) return SourceStep::more;
    if (s->in->short_read) {
        error = "the archive file ends inside the member's packed data";
        return SourceStep::failed;
    }
    return SourceStep::end;
}

Step lzw_next(void* state, Piece& piece, std::string& error) {
    auto* s = static_cast<LzwState*>(state);
    return pump_output(s->out, lzw_source, s, piece, error);
}

bool open_lzw(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error,
              const LzwFormat& format) {
    if (format.bits_byte) {
        int bits = next_byte(in);
        if (bits != format.max_bits) {
            error = bits < 0 ? "the crunched member is empty"
                             : "the crunched member was packed with " + std::to_string(bits) + "-bit codes, not " +
                                   std::to_string(format.max_bits);
            return false;
        }
    }
    return open_state<LzwState, lzw_next>(decoder, error, [&](LzwState& s, std::string&) {
        s.in = &in;
        s.format = format;
        s.table_size = 1u << format.max_bits;
        for (unsigned c = 0; c < 256; ++c) s.suffix[c] = static_cast<uint8_t>(c);
        reset_table(s);
        start_bits(s.bits, in);
        start_output(s.out, params, format.end_code >= 0, format.rle);
        s.out.packed_left = [](const void* state) { return packed_bytes_left(static_cast<const LzwState*>(state)->bits); };
        return true;
    });
}

}  // namespace

bool open_arc_crunched8(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_lzw(decoder, in, params, error, ARC_CRUNCHED);
}

bool open_arc_squashed(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_lzw(decoder, in, params, error, ARC_SQUASHED);
}

bool open_zoo_lzw(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_lzw(decoder, in, params, error, ZOO_LZW);
}

}  // namespace delvix::decode

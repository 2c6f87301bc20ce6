#include <algorithm>
#include <cstring>

#include "decode/bit_reader.h"
#include "decode/huffman.h"
#include "decode/zip_legacy.h"

namespace delvix::decode {

namespace {

constexpr size_t WINDOW = 8192;  // bytes: the larger window; the 4 KiB one reaches less far
constexpr unsigned LITERAL_CODES = 256;
constexpr unsigned LENGTH_CODES = 64;
constexpr unsigned DISTANCE_CODES = 64;  // the high six bits of a distance
constexpr int CODE_BITS = 16;            // the Shannon-Fano codes are built in 16 bits
constexpr unsigned LONG_LENGTH = 63;     // this length code takes another byte
constexpr size_t MAX_MATCH = LONG_LENGTH + 255 + 3;

struct ImplodeState {
    LsbBitReader bits;
    uint64_t remaining = 0;  // bytes still to give
    std::string damage;      // why the stream failed, told once the bytes before it are out
    bool literal_tree = false;
    int low_distance_bits = 6;  // sent as they are before the coded high six
    unsigned min_match = 2;
    HuffmanTable literals;
    HuffmanTable lengths;
    HuffmanTable distances;
    uint8_t window[WINDOW];  // the bytes given last
    size_t window_pos = 0;
    unsigned char out[OUTPUT_PIECE];
};

// One tree: its code lengths as runs (a byte each: the count less one above, the length less
// one below), after a byte giving the number of runs less one. The codes are the format's
// Shannon-Fano ones: lengths sorted stably, the last of the longest all zeros, each code before
// it one step up at its own length (for a complete code, the canonical codes with every bit
// inverted). The stream sends a code first bit first.
bool read_tree(ImplodeState& s, HuffmanTable& table, unsigned count, std::string& error) {
    uint8_t lengths[LITERAL_CODES];
    const unsigned runs = get_bits(s.bits, 8) + 1;
    unsigned filled = 0;
    for (unsigned r = 0; r < runs; ++r) {
        const unsigned run = get_bits(s.bits, 8);
        const unsigned n = (run >> 4) + 1;
        if (filled + n > count) {
            error = "bad tree";
            return false;
        }
        std::fill(lengths + filled, lengths + filled + n, static_cast<uint8_t>((run & 15) + 1));
        filled += n;
    }
    if (exhausted(s.bits)) {
        error = "packed data ends early";
        return false;
    }
    if (filled != count) {
        error = "bad tree";
        return false;
    }
    uint16_t order[LITERAL_CODES];
    for (unsigned i = 0; i < count; ++i) order[i] = static_cast<uint16_t>(i);
    std::stable_sort(order, order + count, [&](uint16_t a, uint16_t b) { return lengths[a] < lengths[b]; });
    uint32_t codes[LITERAL_CODES];
    uint32_t code = 0;
    uint32_t increment = 0;
    unsigned last_length = 0;
    for (unsigned i = count; i-- > 0;) {
        const unsigned symbol = order[i];
        code += increment;
        if (lengths[symbol] != last_length) {
            last_length = lengths[symbol];
            increment = uint32_t{1} << (CODE_BITS - last_length);
        }
        if (code >= (uint32_t{1} << CODE_BITS)) {  // more codes than the lengths leave room for
            error = "bad tree";
            return false;
        }
        codes[symbol] = code >> (CODE_BITS - lengths[symbol]);
    }
    if (!build_from_codes(table, codes, lengths, count, true)) {
        error = "bad tree";
        return false;
    }
    return true;
}

bool read_symbol(ImplodeState& s, const HuffmanTable& table, unsigned& symbol, std::string& error) {
    const int v = decode_symbol(table, s.bits);
    if (v < 0) {
        // Bits that are no code may be the zeros read past the end of a cut stream.
        const uint64_t real_bits = static_cast<uint64_t>(s.bits.count) - std::min<uint64_t>(s.bits.count, s.bits.padding * 8);
        error = s.bits.padding > 0 && real_bits < CODE_BITS ? "packed data ends early" : "bad code";
        return false;
    }
    symbol = static_cast<unsigned>(v);
    return true;
}

void put(ImplodeState& s, size_t& filled, uint8_t byte) {
    s.window[s.window_pos] = byte;
    s.window_pos = (s.window_pos + 1) % WINDOW;
    s.out[filled++] = byte;
    --s.remaining;
}

// Decodes into s.out until it is nearly full or the member is complete; false on damage.
bool fill_piece(ImplodeState& s, size_t& filled, std::string& error) {
    while (s.remaining > 0 && filled + MAX_MATCH <= OUTPUT_PIECE) {
        if (get_bits(s.bits, 1) == 1) {
            unsigned literal = 0;
            if (!s.literal_tree)
                literal = get_bits(s.bits, 8);
            else if (!read_symbol(s, s.literals, literal, error))
                return false;
            if (exhausted(s.bits)) break;
            put(s, filled, static_cast<uint8_t>(literal));
            continue;
        }
        const unsigned low = get_bits(s.bits, s.low_distance_bits);
        unsigned high = 0;
        unsigned length = 0;
        if (!read_symbol(s, s.distances, high, error) || !read_symbol(s, s.lengths, length, error))
            return false;
        if (length == LONG_LENGTH) length += get_bits(s.bits, 8);
        if (exhausted(s.bits)) break;
        length += s.min_match;
        const size_t distance = (static_cast<size_t>(high) << s.low_distance_bits | low) + 1;
        size_t from = (s.window_pos + WINDOW - distance) % WINDOW;
        for (unsigned k = 0; k < length && s.remaining > 0; ++k) {
            put(s, filled, s.window[from]);
            from = (from + 1) % WINDOW;
        }
    }
    if (exhausted(s.bits)) {
        error = "packed data ends early";
        return false;
    }
    return true;
}

}  // namespace

bool open_zip_implode(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    if (!require_known_size(params, error)) return false;
    return open_state<ImplodeState, next_by_filling<ImplodeState, fill_piece>>(
        decoder, error, [&](ImplodeState& s, std::string& why) {
            start_bits(s.bits, in);
            s.remaining = params.size;
            s.literal_tree = (params.variant & IMPLODE_LITERAL_TREE) != 0;
            s.low_distance_bits = (params.variant & IMPLODE_8K_WINDOW) != 0 ? 7 : 6;
            s.min_match = s.literal_tree ? 3 : 2;
            std::memset(s.window, 0, sizeof s.window);  // PKZIP 1.x copies zeros from before the first byte
            if (params.size == 0) return true;
            return (!s.literal_tree || read_tree(s, s.literals, LITERAL_CODES, why)) &&
                   read_tree(s, s.lengths, LENGTH_CODES, why) && read_tree(s, s.distances, DISTANCE_CODES, why);
        });
}

}  // namespace delvix::decode

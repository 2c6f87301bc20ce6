#include <cstring>

#include "decode/bit_reader.h"
#include "decode/zip_legacy.h"

namespace delvix::decode {

namespace {

constexpr unsigned MAX_FOLLOWERS = 32;  // bytes in one follower set
constexpr unsigned DLE = 144;           // starts a back reference, or with 0 stands for itself
constexpr size_t WINDOW = 4096;         // bytes: factor 4 reaches 15 * 256 + 256 back
constexpr unsigned MIN_MATCH = 3;
// The longest a back reference gives: factor 1's 127, plus a byte, plus the minimum.
constexpr size_t MAX_MATCH = 127 + 255 + MIN_MATCH;

enum class Expand { literal, after_dle, length_byte, distance_byte };

struct ReduceState {
    LsbBitReader bits;
    uint64_t remaining = 0;  // bytes still to give
    std::string damage;      // why the stream failed, told once the bytes before it are out
    unsigned factor = 0;
    unsigned length_mask = 0;  // the low bits of the byte after DLE that give the length
    uint8_t follower_count[256];
    uint8_t follower_bits[256];  // bits of an index into the set
    uint8_t followers[256][MAX_FOLLOWERS];
    uint8_t last = 0;  // the last byte of the first stage, whose set codes the next
    Expand expand = Expand::literal;
    unsigned reference = 0;  // the byte after DLE
    unsigned length = 0;
    uint8_t window[WINDOW];  // the bytes given last
    size_t window_pos = 0;
    unsigned char out[OUTPUT_PIECE];
};

// The bits that index a set of n (1 to 32) followers: enough for n - 1, and at least one.
uint8_t index_bits(unsigned n) {
    uint8_t bits = 1;
    while ((1u << bits) < n) ++bits;
    return bits;
}

// The follower sets lead the stream, the one of byte 255 first.
bool read_follower_sets(ReduceState& s, std::string& error) {
    for (int j = 255; j >= 0; --j) {
        const unsigned n = get_bits(s.bits, 6);
        if (n > MAX_FOLLOWERS) {
            error = "bad follower set";
            return false;
        }
        s.follower_count[j] = static_cast<uint8_t>(n);
        s.follower_bits[j] = n == 0 ? 0 : index_bits(n);
        for (unsigned i = 0; i < n; ++i) s.followers[j][i] = static_cast<uint8_t>(get_bits(s.bits, 8));
    }
    if (exhausted(s.bits)) {
        error = "packed data ends early";
        return false;
    }
    return true;
}

// The next byte of the first stage: raw, or an index into the set of the byte before.
bool next_symbol(ReduceState& s, unsigned& symbol, std::string& error) {
    const unsigned n = s.follower_count[s.last];
    if (n == 0 || get_bits(s.bits, 1) == 1) {
        symbol = get_bits(s.bits, 8);
    } else {
        const unsigned index = get_bits(s.bits, s.follower_bits[s.last]);
        if (index >= n) {
            error = "bad follower index";
            return false;
        }
        symbol = s.followers[s.last][index];
    }
    if (exhausted(s.bits)) {
        error = "packed data ends early";
        return false;
    }
    s.last = static_cast<uint8_t>(symbol);
    return true;
}

void put(ReduceState& s, size_t& filled, uint8_t byte) {
    s.window[s.window_pos] = byte;
    s.window_pos = (s.window_pos + 1) % WINDOW;
    s.out[filled++] = byte;
    --s.remaining;
}

// Decodes into s.out until it is nearly full or the member is complete; false on damage.
bool fill_piece(ReduceState& s, size_t& filled, std::string& error) {
    while (s.remaining > 0 && filled + MAX_MATCH <= OUTPUT_PIECE) {
        unsigned c = 0;
        if (!next_symbol(s, c, error)) return false;
        switch (s.expand) {
            case Expand::literal:
                if (c == DLE)
                    s.expand = Expand::after_dle;
                else
                    put(s, filled, static_cast<uint8_t>(c));
                break;
            case Expand::after_dle:
                if (c == 0) {
                    put(s, filled, DLE);
                    s.expand = Expand::literal;
                } else {
                    s.reference = c;
                    s.length = c & s.length_mask;
                    s.expand = s.length == s.length_mask ? Expand::length_byte : Expand::distance_byte;
                }
                break;
            case Expand::length_byte:
                s.length += c;
                s.expand = Expand::distance_byte;
                break;
            case Expand::distance_byte: {
                const size_t distance = (s.reference >> (8 - s.factor)) * 256 + c + 1;
                size_t from = (s.window_pos + WINDOW - distance) % WINDOW;
                for (unsigned k = 0; k < s.length + MIN_MATCH && s.remaining > 0; ++k) {
                    put(s, filled, s.window[from]);
                    from = (from + 1) % WINDOW;
                }
                s.expand = Expand::literal;
                break;
            }
        }
    }
    return true;
}

}  // namespace

bool open_zip_reduce(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    if (params.variant < 1 || params.variant > 4) {
        error = "bad reduce factor";
        return false;
    }
    if (!require_known_size(params, error)) return false;
    return open_state<ReduceState, next_by_filling<ReduceState, fill_piece>>(
        decoder, error, [&](ReduceState& s, std::string& why) {
            start_bits(s.bits, in);
            s.remaining = params.size;
            s.factor = params.variant;
            s.length_mask = 0xFFu >> params.variant;
            std::memset(s.window, 0, sizeof s.window);  // bytes before the first one read as zeros
            return params.size == 0 || read_follower_sets(s, why);
        });
}

}  // namespace delvix::decode

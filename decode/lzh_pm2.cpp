// PMarc's -pm2- (MSX): an 8 KiB history with copies of 2 to 256 bytes, and literals sent as
// a distance along a move-to-front list of byte values. Two prefix codes carry the items:
// the code tree (8 literal groups, then copy groups) and the offset tree (how many bits a
// copy's distance takes). Both are sent at the start, and again after 1, 2, 4, 8 KiB of
// output and every 4 KiB after that. The stream has no end of its own.
//
// liblhasa has this decoder too, but on damaged input it indexes its copy-length table
// with any code the stream sends, past the table's end; this one takes such a code as damage.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/huffman.h"
#include "decode/lzh_methods.h"

namespace delvix::decode {

namespace {

constexpr size_t RING = 8192;
constexpr size_t MAX_COPY = 256;
constexpr int MAX_CODES = 31;         // the code tree's count is 5 bits
constexpr int LITERAL_GROUPS = 8;     // code tree symbols 0-7: literals
constexpr int SHORT_COPY_CODES = 15;  // copy codes 0-14: 2-16 bytes; 15-20: the length table
constexpr int TREE_OFFSET_CODES = 20; // copy codes 1-19 take their distance's width from the offset tree
constexpr int MAX_OFFSET_CODES = 8;

// A base value and how many bits follow it.
struct Range {
    unsigned base;
    int bits;
};

// The distance along the move-to-front list for literal groups 0-7.
constexpr Range LITERAL_RANGES[LITERAL_GROUPS] = {
    {0, 3}, {8, 3}, {16, 4}, {32, 5}, {64, 5}, {96, 5}, {128, 6}, {192, 6},
};

// Copy lengths for copy codes 15-20.
constexpr Range COPY_RANGES[] = {{17, 3}, {25, 3}, {33, 5}, {65, 6}, {129, 7}, {256, 0}};
constexpr unsigned COPY_RANGE_COUNT = sizeof(COPY_RANGES) / sizeof(COPY_RANGES[0]);

// Where the trees are sent again: after these many bytes of output, and then every 4 KiB.
enum class Rebuild { start, after_1k, after_2k, after_4k, continuing };

// The move-to-front list of byte values: a ring of 256 nodes, the last byte at its head.
struct History {
    std::array<uint8_t, 256> prev{}, next{};
    uint8_t head = 0x20;

    History() {
        for (unsigned i = 0; i < 256; ++i) {
            prev[i] = static_cast<uint8_t>(i + 1);
            next[i] = static_cast<uint8_t>(i - 1);
        }
        // PMarc's starting order: printable ASCII, control characters, A0-DF, 80-9F, E0-FF.
        link(0x7F, 0x00);
        link(0x1F, 0xA0);
        link(0xDF, 0x80);
        link(0x9F, 0xE0);
        link(0xFF, 0x20);
    }
    void link(uint8_t from, uint8_t to) {
        prev[from] = to;
        next[to] = from;
    }
    uint8_t find(unsigned count) const {
        uint8_t code = head;
        if (count < 128) {
            for (unsigned i = 0; i < count; ++i) code = prev[code];
        } else {
            for (unsigned i = 0; i < 256 - count; ++i) code = next[code];
        }
        return code;
    }
    void move_to_front(uint8_t b) {
        if (head == b) return;
        next[prev[b]] = next[b];
        prev[next[b]] = prev[b];
        prev[b] = head;
        next[b] = next[head];
        prev[next[head]] = b;
        next[head] = b;
        head = b;
    }
};

struct Pm2State {
    MsbBitReader bits;
    Rebuild rebuild = Rebuild::start;
    uint64_t next_rebuild = 0;  // the output position of the next rebuild
    std::vector<unsigned char> ring = std::vector<unsigned char>(RING, ' ');
    History history;
    HuffmanTable code_tree;
    bool code_tree_set = false;
    bool need_offset_tree = false;
    HuffmanTable offset_tree;
    bool offset_tree_set = false;
    std::vector<unsigned char> piece = std::vector<unsigned char>(OUTPUT_PIECE);
    uint64_t produced = 0;
    uint64_t size = 0;
    unsigned copy_left = 0;
    unsigned copy_distance = 0;
    std::string damage;
};

// The code tree: a count, a least length, then (unless that is 0, one code of no bits)
// the width of each entry and the entries, 0 for an unused code.
bool read_code_tree(Pm2State& s) {
    const int count = static_cast<int>(get_bits(s.bits, 5));
    const int least = static_cast<int>(get_bits(s.bits, 3));
    s.need_offset_tree = count >= 10 && !(count == 29 && least == 0);
    if (least == 0) {
        s.code_tree_set = count > 0;
        if (count > 0) build_single(s.code_tree, static_cast<unsigned>(count - 1));
        return true;
    }
    const int width = static_cast<int>(get_bits(s.bits, 3));
    uint8_t lengths[MAX_CODES] = {};
    for (int i = 0; i < count; ++i) {
        const unsigned v = get_bits(s.bits, width);
        lengths[i] = v == 0 ? 0 : static_cast<uint8_t>(least + v - 1);
    }
    s.code_tree_set = build_canonical(s.code_tree, lengths, static_cast<size_t>(count), false, 12);
    if (!s.code_tree_set) s.damage = "a code tree that is no prefix code";
    return s.code_tree_set;
}

// The offset tree, when the code tree has copies that use it: count lengths of 3 bits.
bool read_offset_tree(Pm2State& s, int count) {
    if (!s.need_offset_tree) return true;
    uint8_t lengths[MAX_OFFSET_CODES] = {};
    int used = 0;
    unsigned only = 0;
    for (int i = 0; i < count; ++i) {
        lengths[i] = static_cast<uint8_t>(get_bits(s.bits, 3));
        if (lengths[i] != 0) {
            ++used;
            only = static_cast<unsigned>(i);
        }
    }
    if (used == 1) {
        build_single(s.offset_tree, only);
        s.offset_tree_set = true;
        return true;
    }
    s.offset_tree_set = build_canonical(s.offset_tree, lengths, static_cast<size_t>(count), false, 7);
    if (!s.offset_tree_set) s.damage = "an offset tree that is no prefix code";
    return s.offset_tree_set;
}

bool rebuild_trees(Pm2State& s) {
    bool ok = true;
    switch (s.rebuild) {
        case Rebuild::start:
            get_bits(s.bits, 1);  // the stream's first bit is not used
            ok = read_code_tree(s) && read_offset_tree(s, 5);
            s.rebuild = Rebuild::after_1k;
            s.next_rebuild = 1024;
            break;
        case Rebuild::after_1k:
            ok = read_offset_tree(s, 6);
            s.rebuild = Rebuild::after_2k;
            s.next_rebuild = 2048;
            break;
        case Rebuild::after_2k:
            ok = read_offset_tree(s, 7);
            s.rebuild = Rebuild::after_4k;
            s.next_rebuild = 4096;
            break;
        case Rebuild::after_4k:
            if (get_bits(s.bits, 1) == 1) ok = read_code_tree(s);
            ok = ok && read_offset_tree(s, 8);
            s.rebuild = Rebuild::continuing;
            s.next_rebuild = 8192;
            break;
        case Rebuild::continuing:
            if (get_bits(s.bits, 1) == 1) ok = read_code_tree(s) && read_offset_tree(s, 8);
            s.next_rebuild += 4096;
            break;
    }
    return ok;
}

unsigned read_range(MsbBitReader& r, const Range& range) { return range.base + get_bits(r, range.bits); }

// Reads one item. A literal goes into the piece at n; a copy is left in copy_left and
// copy_distance. False on damage, or when the packed data ran out inside the item.
bool read_item(Pm2State& s, size_t& n) {
    if (s.produced >= s.next_rebuild && !rebuild_trees(s)) return false;
    if (!s.code_tree_set) {
        s.damage = "no code tree";
        return false;
    }
    const int code = decode_symbol(s.code_tree, s.bits);
    if (code < 0) {
        if (!exhausted(s.bits)) s.damage = "a code that is not in the code tree";
        return false;
    }
    if (code < LITERAL_GROUPS) {
        const unsigned count = read_range(s.bits, LITERAL_RANGES[code]);
        if (exhausted(s.bits)) return false;
        const uint8_t b = s.history.find(count);
        s.history.move_to_front(b);
        s.ring[s.produced % RING] = b;
        s.piece[n++] = b;
        ++s.produced;
        return true;
    }
    const unsigned copy = static_cast<unsigned>(code - LITERAL_GROUPS);
    unsigned length;
    if (copy < SHORT_COPY_CODES) {
        length = copy + 2;
    } else if (copy - SHORT_COPY_CODES < COPY_RANGE_COUNT) {
        length = read_range(s.bits, COPY_RANGES[copy - SHORT_COPY_CODES]);
    } else {
        s.damage = "a copy code past the length table";
        return false;
    }
    unsigned offset = 0;
    if (copy == 0) {
        offset = get_bits(s.bits, 6);
    } else if (copy < TREE_OFFSET_CODES) {
        if (!s.offset_tree_set) {
            s.damage = "a copy that needs the offset tree before one was sent";
            return false;
        }
        const int width = decode_symbol(s.offset_tree, s.bits);
        if (width < 0) {
            if (!exhausted(s.bits)) s.damage = "a code that is not in the offset tree";
            return false;
        }
        offset = width == 0 ? get_bits(s.bits, 6) : (1u << (width + 5)) + get_bits(s.bits, width + 5);
    }
    if (exhausted(s.bits)) return false;
    if (length > MAX_COPY) {
        s.damage = "a copy longer than 256 bytes";
        return false;
    }
    s.copy_left = length;
    s.copy_distance = offset + 1;  // the history starts as spaces: any distance is in it
    return true;
}

Step pm2_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<Pm2State*>(state);
    piece = Piece();
    if (s.produced == s.size) {
        // The stream ends at the size: no copy past it, the packed data used up.
        if (s.copy_left == 0 && packed_bytes_left(s.bits) == 0) return Step::end;
        error = s.copy_left != 0 ? MATCH_PAST_SIZE : PACKED_DATA_LEFT_OVER;
        return Step::failed;
    }
    if (!s.damage.empty()) {
        error = s.damage;
        return Step::failed;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(s.size - s.produced, s.piece.size()));
    size_t n = 0;
    while (n < want) {
        if (s.copy_left > 0) {
            const unsigned char c = s.ring[(s.produced + RING - s.copy_distance) % RING];
            s.history.move_to_front(c);
            s.ring[s.produced % RING] = c;
            s.piece[n++] = c;
            ++s.produced;
            --s.copy_left;
            // The trees are sent again in the middle of a copy too: its own bits are
            // all read by then, so reading them when the copy is done is the same.
            continue;
        }
        if (!read_item(s, n)) break;
    }
    return give_decoded(s.piece.data(), n, s.damage, piece, error);
}

}  // namespace

bool open_pm2(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    if (!require_known_size(params, error)) return false;
    return open_state<Pm2State, pm2_next>(decoder, error, [&](Pm2State& s, std::string&) {
        start_bits(s.bits, in);
        s.size = params.size;
        return true;
    });
}

}  // namespace delvix::decode

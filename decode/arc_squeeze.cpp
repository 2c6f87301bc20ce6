// ARC method 4, squeezed: Huffman codes over the RLE'd bytes, with the tree stored in
// front of the data.
#include <cstdint>

#include "decode/arc_methods.h"
#include "decode/arc_rle.h"
#include "decode/bit_reader.h"

namespace delvix::decode {

namespace {

// The tree: a count of nodes (16 bits, little-endian), then each node's two children, the
// one for a 0 bit first, each a signed 16-bit number: an index of another node, or a
// negative number -(value + 1) for a leaf. Node 0 is the root; a count of 0 stands for a
// tree whose only code is the end.
constexpr int MAX_NODES = 256;      // 257 values need 256 inner nodes
constexpr int END_VALUE = 256;      // the value that ends the stream
constexpr int LOWEST_LEAF = -(END_VALUE + 1);

struct SqueezeState {
    PackedInput* in = nullptr;
    LsbBitReader bits;
    int16_t child[MAX_NODES][2] = {};
    int nodes = 0;
    bool value_seen[END_VALUE] = {};
    bool over = false;
    ArcOutput out;
};

// Reads a 16-bit little-endian number; false when the packed data ends first.
bool read16(PackedInput& in, int16_t& value) {
    int lo = next_byte(in);
    int hi = next_byte(in);
    if (lo < 0 || hi < 0) return false;
    value = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    return true;
}

// Every child is a node that exists or a value in range, and the nodes reached from the
// root form a tree: none is reached twice, so no walk loops and none is longer than the
// node count. The squeezers write the nodes of their tree and no others: each is reached.
bool valid_tree(const SqueezeState& s, int nodes, std::string& error) {
    bool seen[MAX_NODES] = {};
    int stack[MAX_NODES];
    int depth = 0;
    int reached = 1;
    stack[depth++] = 0;
    seen[0] = true;
    while (depth > 0) {
        int node = stack[--depth];
        for (int side = 0; side < 2; ++side) {
            int v = s.child[node][side];
            if (v < 0) {
                if (v < LOWEST_LEAF) {
                    error = "the squeezed member's tree holds the value " + std::to_string(-(v + 1));
                    return false;
                }
                continue;
            }
            if (v >= nodes) {
                error = "the squeezed member's tree points to node " + std::to_string(v) + " of " +
                        std::to_string(nodes);
                return false;
            }
            if (seen[v]) {
                error = "the squeezed member's tree reaches node " + std::to_string(v) + " twice";
                return false;
            }
            seen[v] = true;
            ++reached;
            stack[depth++] = v;
        }
    }
    if (reached != nodes) {
        error = "the squeezed member's tree holds nodes its root never reaches";
        return false;
    }
    return true;
}

SourceStep squeeze_source(void* state, unsigned char* out, size_t room, size_t& written, std::string& error) {
    auto* s = static_cast<SqueezeState*>(state);
    written = 0;
    if (s->over) return SourceStep::end;
    while (written < room) {
        int v = 0;
        do v = s->child[v][get_bits(s->bits, 1)];
        while (v >= 0);
        if (exhausted(s->bits)) {
            error = s->in->short_read ? "the archive file ends inside the member's packed data"
                                      : "the squeezed data ends inside a code";
            return s->in->short_read ? SourceStep::failed : SourceStep::cut;
        }
        int value = -(v + 1);
        if (value == END_VALUE) {
            s->over = true;
            if (packed_bytes_left(s->bits) > 0) {
                error = PACKED_DATA_LEFT_OVER;
                return SourceStep::failed;
            }
            return SourceStep::end;
        }
        s->value_seen[value] = true;
        out[written++] = static_cast<unsigned char>(value);
    }
    return SourceStep::more;
}

// The squeezers build the tree from the counts of the bytes they pack, so every value in
// it but the end comes at least once: one that never came tells a changed code.
bool every_value_came(const void* state, std::string& error) {
    const auto* s = static_cast<const SqueezeState*>(state);
    for (int node = 0; node < s->nodes; ++node) {
        for (int side = 0; side < 2; ++side) {
            const int v = s->child[node][side];
            if (v < 0 && -(v + 1) != END_VALUE && !s->value_seen[-(v + 1)]) {
                error = "the squeezed member's tree holds a value its data never has";
                return false;
            }
        }
    }
    return true;
}

Step squeeze_next(void* state, Piece& piece, std::string& error) {
    auto* s = static_cast<SqueezeState*>(state);
    return pump_output(s->out, squeeze_source, s, piece, error);
}

}  // namespace

bool open_arc_squeezed(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    return open_state<SqueezeState, squeeze_next>(decoder, error, [&](SqueezeState& s, std::string& why) {
        s.in = &in;
        int16_t count = 0;
        bool ok = read16(in, count);
        if (ok && (count < 0 || count > MAX_NODES)) {
            why = "the squeezed member's tree has " + std::to_string(count) + " nodes";
            return false;
        }
        for (int i = 0; ok && i < count; ++i) ok = read16(in, s.child[i][0]) && read16(in, s.child[i][1]);
        if (!ok) {
            why = "the squeezed member's tree is cut short";
            return false;
        }
        if (count == 0) s.child[0][0] = s.child[0][1] = LOWEST_LEAF;
        s.nodes = count == 0 ? 1 : count;
        if (!valid_tree(s, s.nodes, why)) return false;
        start_bits(s.bits, in);
        start_output(s.out, params, true, true);
        // arc 5.21q cuts off the end code of its squeezed members: the data ends inside it.
        s.out.end_may_be_cut = true;
        // Past 32 KiB, a member that ends in a repeated byte gets that byte or run once more.
        s.out.last_item_may_repeat = true;
        s.out.end_check = every_value_came;
        return true;
    });
}

}  // namespace delvix::decode

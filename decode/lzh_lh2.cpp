// LHA's -lh2- (LHarc 2's test release): an 8 KiB window and adaptive Huffman codes, one for
// the 286 symbols (literals, matches of 3-31 bytes, and 285 for longer ones with 8 more
// bits) and one for the high 7 bits of a match's distance - 1, which starts with the one
// code for 0 and gains one more code each 64 bytes of output (6 more bits give the rest).
// Both codes are Yoshizaki's dynamic Huffman trees: nodes kept in order of frequency, in
// blocks of equal frequency, a used leaf moved to the front of its block and counted up to
// the root, the whole tree rebuilt with halved counts when the root reaches 32,768. Bits
// are read from the high end of each byte. The stream has no end of its own.
//
// The input only chooses paths through the trees; their shape comes from the counts alone,
// so every index below stays inside its array whatever the stream holds.
//
// While the position code is its one leaf, its uses are not counted: LHa's decoder and
// XADMaster's agree on that. jlha's encoder counts them, so its archives whose first match
// comes in the first 64 bytes decode here (as in those two) to other bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/bit_reader.h"
#include "decode/lzh_methods.h"

namespace delvix::decode {

namespace {

constexpr size_t WINDOW = 8192;
constexpr int SYMBOLS = 286;
constexpr int LONG_MATCH = SYMBOLS - 1;
constexpr int LITERALS = 256;
constexpr unsigned MIN_MATCH = 3;
constexpr int CHAR_SLOTS = 314;                // symbols the character tree has room for
constexpr int TREE_C = CHAR_SLOTS * 2;         // character tree nodes, from ROOT_C
constexpr int TREE_P = 128 * 2;                // position tree nodes, from ROOT_P
constexpr int TREE = TREE_C + TREE_P;
constexpr int ROOT_C = 0;
constexpr int ROOT_P = TREE_C;
constexpr uint64_t POSITION_STEP = 64;         // output bytes per position code
constexpr uint64_t POSITION_CODES_END = WINDOW;

struct DynamicTrees {
    // child: for an inner node, the higher-numbered of its two children (the other is one
    // below); for a leaf, ~symbol. block: the block (run of equal frequency) a node is in;
    // edge: a block's first node; stock: the free block numbers.
    std::array<int16_t, TREE> child{}, parent{}, block{}, edge{}, stock{};
    std::array<int16_t, TREE / 2> node{};  // a symbol's leaf
    std::array<uint16_t, TREE> freq{};
    int avail = 0;
    int most_p = ROOT_P;  // the last node of the position tree
    uint16_t total_p = 0;

    void start() {
        for (int i = 0; i < TREE_C; ++i) {
            stock[i] = static_cast<int16_t>(i);
            block[i] = 0;
        }
        int j = SYMBOLS * 2 - 2;
        for (int i = 0; i < SYMBOLS; ++i, --j) {
            freq[j] = 1;
            child[j] = static_cast<int16_t>(~i);
            node[i] = static_cast<int16_t>(j);
            block[j] = 1;
        }
        avail = 2;
        edge[1] = SYMBOLS - 1;
        for (int i = SYMBOLS * 2 - 2; j >= 0; i -= 2, --j) {
            const uint16_t f = freq[j] = static_cast<uint16_t>(freq[i] + freq[i - 1]);
            child[j] = static_cast<int16_t>(i);
            parent[i] = parent[i - 1] = static_cast<int16_t>(j);
            block[j] = f == freq[j + 1] ? block[j + 1] : stock[avail++];
            edge[block[j]] = static_cast<int16_t>(j);
        }
        // The position tree: one leaf, for position code 0.
        freq[ROOT_P] = 1;
        child[ROOT_P] = static_cast<int16_t>(~CHAR_SLOTS);
        node[CHAR_SLOTS] = ROOT_P;
        block[ROOT_P] = stock[avail++];
        edge[block[ROOT_P]] = ROOT_P;
        most_p = ROOT_P;
        total_p = 0;
    }

    // Rebuilds the nodes start..end-1 with every leaf's count halved (rounded up).
    void rebuild(int start, int end) {
        int j = start;
        int b = 0;
        for (int i = start; i < end; ++i) {
            if (child[i] < 0) {
                freq[j] = static_cast<uint16_t>((freq[i] + 1) / 2);
                child[j] = child[i];
                ++j;
            }
            if (edge[block[i]] == i) stock[--avail] = block[i];
        }
        --j;
        int i = end - 1;
        int l = end - 2;
        while (i >= start) {
            while (i >= l) {
                freq[i] = freq[j];
                child[i] = child[j];
                --i;
                --j;
            }
            const unsigned f = freq[l] + freq[l + 1];
            int k = start;
            while (k < end && f < freq[k]) ++k;
            while (j >= k) {
                freq[i] = freq[j];
                child[i] = child[j];
                --i;
                --j;
            }
            freq[i] = static_cast<uint16_t>(f);
            child[i] = static_cast<int16_t>(l + 1);
            --i;
            l -= 2;
        }
        unsigned f = 0;
        for (i = start; i < end; ++i) {
            j = child[i];
            if (j < 0) {
                node[~j] = static_cast<int16_t>(i);
            } else {
                parent[j] = parent[j - 1] = static_cast<int16_t>(i);
            }
            const unsigned g = freq[i];
            if (g == f && i != start) {
                block[i] = static_cast<int16_t>(b);
            } else {
                b = block[i] = stock[avail++];
                edge[b] = static_cast<int16_t>(i);
                f = g;
            }
        }
    }

    // Counts node p up one, first moving it to the front of its block; returns its parent.
    int count_up(int p) {
        const int b = block[p];
        const int q = edge[b];
        if (q != p) {
            const int r = child[p], s = child[q];
            child[p] = static_cast<int16_t>(s);
            child[q] = static_cast<int16_t>(r);
            if (r >= 0) {
                parent[r] = parent[r - 1] = static_cast<int16_t>(q);
            } else {
                node[~r] = static_cast<int16_t>(q);
            }
            if (s >= 0) {
                parent[s] = parent[s - 1] = static_cast<int16_t>(p);
            } else {
                node[~s] = static_cast<int16_t>(p);
            }
            p = q;
            split_off(p, b);
        } else if (b == block[p + 1]) {
            split_off(p, b);
        } else if (++freq[p] == freq[p - 1]) {
            stock[--avail] = static_cast<int16_t>(b);  // the block had p alone: it goes
            block[p] = block[p - 1];
        }
        return parent[p];
    }

    // p, the front of block b with more nodes behind it, leaves it with one count more.
    void split_off(int p, int b) {
        ++edge[b];
        if (++freq[p] == freq[p - 1]) {
            block[p] = block[p - 1];
        } else {
            block[p] = stock[avail++];
            edge[block[p]] = static_cast<int16_t>(p);
        }
    }

    void use_symbol(int symbol) {
        if (freq[ROOT_C] == 0x8000) rebuild(ROOT_C, SYMBOLS * 2 - 1);
        ++freq[ROOT_C];
        int q = node[symbol];
        do {
            q = count_up(q);
        } while (q != ROOT_C);
    }

    void use_position(int position) {
        if (total_p == 0x8000) {
            rebuild(ROOT_P, most_p + 1);
            total_p = freq[ROOT_P];
            freq[ROOT_P] = 0xFFFF;
        }
        int q = node[position + CHAR_SLOTS];
        while (q != ROOT_P) q = count_up(q);
        ++total_p;
    }

    // Gives position code `position` a leaf: the last leaf becomes an inner node over
    // itself and the new one.
    void add_position(int position) {
        const int r = most_p + 1;
        const int q = r + 1;
        child[r] = child[most_p];
        node[~child[r]] = static_cast<int16_t>(r);
        child[q] = static_cast<int16_t>(~(position + CHAR_SLOTS));
        child[most_p] = static_cast<int16_t>(q);
        freq[r] = freq[most_p];
        freq[q] = 0;
        block[r] = block[most_p];
        if (most_p == ROOT_P) {
            freq[ROOT_P] = 0xFFFF;
            ++edge[block[ROOT_P]];
        }
        parent[r] = parent[q] = static_cast<int16_t>(most_p);
        block[q] = stock[avail++];
        edge[block[q]] = static_cast<int16_t>(q);
        node[position + CHAR_SLOTS] = static_cast<int16_t>(q);
        most_p = q;
        use_position(position);
    }

    // Walks from a root's children to a leaf, a bit for each step.
    int read(MsbBitReader& bits, int root) {
        int c = child[root];
        while (c > 0) c = child[c - static_cast<int>(get_bits(bits, 1))];
        return ~c;
    }
};

struct Lh2State {
    MsbBitReader bits;
    DynamicTrees trees;
    uint64_t next_position = POSITION_STEP;  // the output count past which a code is added
    std::vector<unsigned char> window = std::vector<unsigned char>(WINDOW, ' ');
    std::vector<unsigned char> piece = std::vector<unsigned char>(OUTPUT_PIECE);
    uint64_t produced = 0;
    uint64_t size = 0;
    unsigned match_left = 0;
    unsigned distance = 0;
};

Step lh2_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<Lh2State*>(state);
    piece = Piece();
    if (s.produced == s.size) {
        // The stream ends at the size: no match past it, the packed data used up.
        if (s.match_left == 0 && packed_bytes_left(s.bits) == 0) return Step::end;
        error = s.match_left != 0 ? MATCH_PAST_SIZE : PACKED_DATA_LEFT_OVER;
        return Step::failed;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(s.size - s.produced, s.piece.size()));
    size_t n = 0;
    while (n < want) {
        if (s.match_left > 0) {
            const unsigned char c = s.window[(s.produced - s.distance) % WINDOW];
            s.window[s.produced % WINDOW] = c;
            s.piece[n++] = c;
            ++s.produced;
            --s.match_left;
            continue;
        }
        int symbol = s.trees.read(s.bits, ROOT_C);
        s.trees.use_symbol(symbol);
        if (symbol == LONG_MATCH) symbol += static_cast<int>(get_bits(s.bits, 8));
        if (exhausted(s.bits)) break;
        if (symbol < LITERALS) {
            s.window[s.produced % WINDOW] = static_cast<unsigned char>(symbol);
            s.piece[n++] = static_cast<unsigned char>(symbol);
            ++s.produced;
            continue;
        }
        while (s.produced > s.next_position) {
            s.trees.add_position(static_cast<int>(s.next_position / POSITION_STEP));
            s.next_position += POSITION_STEP;
            if (s.next_position >= POSITION_CODES_END) s.next_position = UINT64_MAX;
        }
        const int position = s.trees.read(s.bits, ROOT_P) - CHAR_SLOTS;
        s.trees.use_position(position);
        const unsigned distance = (static_cast<unsigned>(position) << 6) + get_bits(s.bits, 6) + 1;
        if (exhausted(s.bits)) break;
        s.match_left = static_cast<unsigned>(symbol - LITERALS) + MIN_MATCH;
        s.distance = distance;  // at most 8,192: the window starts as spaces
    }
    return give_decoded(s.piece.data(), n, {}, piece, error);
}

}  // namespace

bool open_lh2(MethodDecoder& decoder, PackedInput& in, const MethodParams& params, std::string& error) {
    if (!require_known_size(params, error)) return false;
    return open_state<Lh2State, lh2_next>(decoder, error, [&](Lh2State& s, std::string&) {
        start_bits(s.bits, in);
        s.trees.start();
        s.size = params.size;
        return true;
    });
}

}  // namespace delvix::decode

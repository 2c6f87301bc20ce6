// PAK's crushed and distilled decoders against real members (the stored copy and the
// header's CRC-16 are the oracles), against streams built here bit by bit, and against
// damaged members, which must fail or give other bytes, and always end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/pak_methods.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/decode_test_support.h"
#include "tests/test_support.h"

namespace {

using delvix::decode::MethodDecoder;
using delvix::decode::MethodParams;
using delvix::decode::OpenDecoder;
using delvix::decode::PackedInput;
using delvix::decode::Piece;
using delvix::decode::Step;
using delvix::decode::open_pak_crushed;
using delvix::decode::open_pak_distilled;

constexpr uint64_t LICENSE_SIZE = 11357;  // bytes
constexpr uint16_t LICENSE_CRC16 = 0xB065;
constexpr uint32_t LICENSE_CRC32 = 0x7B5D04BC;
constexpr size_t RUNAWAY = 64u << 20;  // bytes: more output than any case here can justify

std::string decode_fixture(const std::string& name) { return test_support::decode_fixture_path(name); }

using Outcome = test_support::Decoded;

// Runs a decoder to its end, checking the piece contract on the way. Both streams end at
// their end code, so the size is no bound: only runaway output is.
Outcome run(OpenDecoder open, PackedInput& in) {
    return test_support::run_decoder(open, in, test_support::sized(LICENSE_SIZE),
                                     {.max_out = RUNAWAY, .said_at_stop = true, .within_size = false});
}

Outcome run_memory(OpenDecoder open, const std::string& packed) {
    PackedInput in;
    open_packed_memory(in, packed);
    return run(open, in);
}

delvix::lister::Member member_named(const delvix::lister::ArchiveContents& c, const std::string& name) {
    for (const auto& m : c.members)
        if (m.name == name) return m;
    ADD_FAILURE() << "no member " << name;
    return {};
}

std::string packed_bytes(const std::string& path, const std::string& name) {
    const delvix::lister::ArchiveContents c = delvix::lister::read_archive_file(path);
    const delvix::lister::Member& m = member_named(c, name);
    return test_support::read_file(path).substr(m.data_offset, m.packed);
}

// The LICENSE bytes as ARC stored them (method 2).
const std::string& stored_license() {
    static const std::string bytes = [] {
        const std::string path = decode_fixture("arc-store.arc");
        const delvix::lister::ArchiveContents c = delvix::lister::read_archive_file(path);
        EXPECT_EQ(member_named(c, "LICENSE").method_id, 2u);
        return packed_bytes(path, "LICENSE");
    }();
    return bytes;
}

// A damaged stream must not come out as the real member.
bool came_out_whole(const Outcome& o, const std::string& whole) {
    return o.opened && o.step == Step::end && o.out == whole;
}

// ---------- real members ----------

struct RealCase {
    const char* file;
    unsigned method_id;
    OpenDecoder open;
};

const RealCase REAL_CASES[] = {
    {"pak-license.pak", 11, open_pak_distilled},
    {"pak-license_crushed.pak", 10, open_pak_crushed},
};

TEST(DecodePak, StoredCopyIsTheLicense) {
    const std::string& stored = stored_license();
    EXPECT_EQ(stored.size(), LICENSE_SIZE);
    EXPECT_EQ(delvix::lister::crc16_arc(stored), LICENSE_CRC16);
    EXPECT_EQ(delvix::lister::crc32_ieee(stored), LICENSE_CRC32);
}

TEST(DecodePak, RealMembersFromTheArchiveFile) {
    for (const RealCase& c : REAL_CASES) {
        SCOPED_TRACE(c.file);
        const std::string path = decode_fixture(c.file);
        const delvix::lister::ArchiveContents contents = delvix::lister::read_archive_file(path);
        EXPECT_EQ(contents.format, delvix::lister::ArchiveFormat::pak);
        const delvix::lister::Member& m = member_named(contents, "LICENSE");
        EXPECT_EQ(m.method_id, c.method_id);
        EXPECT_EQ(m.size, LICENSE_SIZE);
        EXPECT_EQ(m.crc, LICENSE_CRC16);

        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        PackedInput in;
        open_packed_file(in, fd, m.data_offset, m.packed);
        const Outcome o = run(c.open, in);
        close(fd);
        ASSERT_TRUE(o.opened) << o.error;
        EXPECT_EQ(o.step, Step::end) << o.error;
        EXPECT_EQ(o.out.size(), LICENSE_SIZE);
        EXPECT_EQ(delvix::lister::crc16_arc(o.out), m.crc);
        EXPECT_EQ(delvix::lister::crc32_ieee(o.out), LICENSE_CRC32);
        EXPECT_TRUE(o.out == stored_license());
    }
}

TEST(DecodePak, RealMembersFromMemory) {
    for (const RealCase& c : REAL_CASES) {
        SCOPED_TRACE(c.file);
        const Outcome o = run_memory(c.open, packed_bytes(decode_fixture(c.file), "LICENSE"));
        EXPECT_EQ(o.step, Step::end) << o.error;
        EXPECT_TRUE(o.out == stored_license());
    }
}

// Stored members whose header type was set to 10 or 11 by hand: the bytes are no
// crushed or distilled stream.
TEST(DecodePak, RelabeledStoredMembersDoNotPass) {
    struct Case {
        const char* file;
        const char* member;
        OpenDecoder open;
    };
    const Case cases[] = {
        {"/lister_fixtures/pak_m10.pak", "hello.txt", open_pak_crushed},
        {"/lister_fixtures/pak_m11.pak", "hello.txt", open_pak_distilled},
        {"/fixtures/archives/method10.pak", "notes.txt", open_pak_crushed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(TESTS_DIR) + c.file;
        const delvix::lister::ArchiveContents contents = delvix::lister::read_archive_file(path);
        const delvix::lister::Member& m = member_named(contents, c.member);
        const std::string packed = packed_bytes(path, c.member);
        const Outcome o = run_memory(c.open, packed);
        EXPECT_FALSE(o.opened && o.step == Step::end && o.out.size() == m.size &&
                     delvix::lister::crc16_arc(o.out) == m.crc);
        EXPECT_FALSE(came_out_whole(o, packed));
    }
}

// ---------- damaged real members ----------

enum class Damage { cut, flip };

struct DamageCase {
    const char* file;
    Damage how;
    size_t at;  // cut: bytes kept; flip: byte
    int bit;
};

const DamageCase DAMAGE_CASES[] = {
    {"pak-license.pak", Damage::cut, 0, 0},
    {"pak-license.pak", Damage::cut, 1, 0},          // half the node count
    {"pak-license.pak", Damage::cut, 3, 0},          // no node table
    {"pak-license.pak", Damage::cut, 100, 0},        // inside the node table
    {"pak-license.pak", Damage::cut, 2000, 0},
    {"pak-license.pak", Damage::cut, 4245, 0},       // the end code's last bits
    {"pak-license.pak", Damage::flip, 0, 0},         // node count 221
    {"pak-license.pak", Damage::flip, 1, 7},         // node count past 628
    {"pak-license.pak", Damage::flip, 2, 3},         // entry width 2
    {"pak-license.pak", Damage::flip, 2, 4},         // entry width 26
    {"pak-license.pak", Damage::flip, 10, 1},        // a tree entry
    {"pak-license.pak", Damage::flip, 280, 6},       // the first codes
    {"pak-license.pak", Damage::flip, 2100, 0},
    {"pak-license.pak", Damage::flip, 4245, 0},
    {"pak-license_crushed.pak", Damage::cut, 0, 0},
    {"pak-license_crushed.pak", Damage::cut, 1, 0},
    {"pak-license_crushed.pak", Damage::cut, 700, 0},
    {"pak-license_crushed.pak", Damage::cut, 5260, 0},  // the end code's last bits
    {"pak-license_crushed.pak", Damage::flip, 0, 0},    // the first code's flag
    {"pak-license_crushed.pak", Damage::flip, 0, 3},
    {"pak-license_crushed.pak", Damage::flip, 300, 2},  // a flagged code
    {"pak-license_crushed.pak", Damage::flip, 891, 5},  // the last codes before the change of framing
    {"pak-license_crushed.pak", Damage::flip, 2600, 7},
    {"pak-license_crushed.pak", Damage::flip, 5259, 4},
    {"pak-license_crushed.pak", Damage::flip, 5260, 0},
};

OpenDecoder opener_of(const std::string& file) {
    return file == "pak-license.pak" ? open_pak_distilled : open_pak_crushed;
}

TEST(DecodePak, DamagedMembersFailOrDiffer) {
    for (const DamageCase& c : DAMAGE_CASES) {
        SCOPED_TRACE(std::string(c.file) + (c.how == Damage::cut ? " cut at " : " flip at ") + std::to_string(c.at) +
                     "." + std::to_string(c.bit));
        std::string packed = packed_bytes(decode_fixture(c.file), "LICENSE");
        ASSERT_LT(c.at, packed.size());
        if (c.how == Damage::cut) {
            packed.resize(c.at);
        } else {
            packed[c.at] = static_cast<char>(packed[c.at] ^ (1 << c.bit));
        }
        const Outcome o = run_memory(opener_of(c.file), packed);
        EXPECT_FALSE(came_out_whole(o, stored_license()));
        if (c.how == Damage::cut) {
            EXPECT_TRUE(!o.opened || o.step == Step::failed);
        }
    }
}

// Flips that change nothing: low bits of the distance of four distance-1 matches inside
// runs of spaces, where the distance they turn into reaches spaces as well.
const std::vector<size_t> DISTILLED_NEUTRAL_BITS = {3237,  3238,  17494, 17495, 17496, 17500, 17830,
                                                    17831, 17832, 18441, 18442, 18443, 18447};

// Every bit of the stream's start, and a spread of bits after it (every bit with
// DELVIX_FULL_SWEEP set), one at a time. The last byte is left out: its top bits follow
// the end code and change nothing.
TEST(DecodePak, EveryFlippedBitFailsOrDiffers) {
    const size_t head = getenv("DELVIX_FULL_SWEEP") ? SIZE_MAX / 8 : 64;  // bytes flipped bit by bit
    constexpr size_t STRIDE = 29;                                         // bits between flips after them
    for (const RealCase& c : REAL_CASES) {
        SCOPED_TRACE(c.file);
        const std::string packed = packed_bytes(decode_fixture(c.file), "LICENSE");
        const std::vector<size_t> neutral =
            c.open == open_pak_distilled ? DISTILLED_NEUTRAL_BITS : std::vector<size_t>{};
        const size_t bits = (packed.size() - 1) * 8;
        for (size_t bit = 0; bit < bits; bit += bit < head * 8 ? 1 : STRIDE) {
            std::string damaged = packed;
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            const Outcome o = run_memory(c.open, damaged);
            const bool is_neutral = std::find(neutral.begin(), neutral.end(), bit) != neutral.end();
            EXPECT_EQ(came_out_whole(o, stored_license()), is_neutral) << "bit " << bit;
        }
    }
}

// ---------- streams built here ----------

// Writes bits least significant first, as both methods read them.
using BitWriter = test_support::LsbBitWriter;

// A distilled header: the node count, the entry width, the entries.
BitWriter distilled_header(const std::vector<unsigned>& entries, int width = 10) {
    BitWriter w;
    w.put(static_cast<uint32_t>(entries.size()), 16);
    w.put(static_cast<uint32_t>(width), 8);
    for (unsigned e : entries) w.put(e, width);
    return w;
}

constexpr unsigned END = 256;
constexpr unsigned MATCH3 = 257;  // the symbol of a 3-byte match
constexpr unsigned MATCH60 = 314;

struct SyntheticCase {
    const char* what;
    std::string packed;
    bool ok;              // Step::end, else opened-but-failed or open refused
    std::string decoded;  // when ok
};

// A four-entry tree: root (entries 2, 3) = (pair at 0, leaf c), pair 0 = (leaf a, leaf b),
// so a is 00, b is 01, c is 1.
// codes: (path, length) pairs; a negative length writes that many raw bits, lowest first.
std::string three_symbols(unsigned a, unsigned b, unsigned c, const std::vector<std::pair<uint32_t, int>>& codes) {
    const unsigned n = 4;
    BitWriter w = distilled_header({a + n, b + n, 0, c + n});
    for (const auto& [path, length] : codes) {
        if (length > 0) w.put_code(path, length);
        else w.put(path, -length);  // raw bits, lowest first
    }
    return w.bytes;
}

// A tree of depth `depth`: each pair holds one leaf and the next pair, the last pair two
// leaves. Literal 'a' + k sits at depth k + 1 (code: k ones and a zero), END at the bottom
// with all ones, literal 'z' beside it.
std::string deep_tree(int depth, const std::string& text) {
    const unsigned n = 2 * static_cast<unsigned>(depth);
    std::vector<unsigned> entries(n);
    // Pair i (entries 2i, 2i+1) is at depth i + 1; the root is the last pair.
    for (int level = 0; level < depth; ++level) {
        const unsigned pair = n - 2 - 2 * static_cast<unsigned>(level);
        if (level < depth - 1) {
            entries[pair] = n + 'a' + static_cast<unsigned>(level);
            entries[pair + 1] = pair - 2;
        } else {
            entries[pair] = n + 'z';
            entries[pair + 1] = n + END;
        }
    }
    BitWriter w = distilled_header(entries);
    for (char ch : text) {
        const int k = ch == 'z' ? depth - 1 : ch - 'a';
        for (int i = 0; i < k; ++i) w.put(1, 1);
        w.put(0, 1);
    }
    for (int i = 0; i < depth; ++i) w.put(1, 1);
    return w.bytes;
}

std::string without_last(const std::string& s, size_t n) { return s.substr(0, s.size() - n); }

std::vector<SyntheticCase> distilled_cases() {
    std::vector<SyntheticCase> cases = {
        {"literals", three_symbols('a', 'b', END, {{0, 2}, {1, 2}, {0, 2}, {1, 1}}), true, "aba"},
        {"empty", three_symbols('a', 'b', END, {{1, 1}}), true, ""},
        // A match at the very start reaches into the window's fill. The distance code
        // 000 (3 bits) is high bits 0, and the first bytes take no low bits: distance 1.
        {"window starts with spaces", three_symbols(MATCH3, 'b', END, {{0, 2}, {0, -3}, {1, 2}, {1, 1}}), true,
         "   b"},
        {"longest match", three_symbols('x', MATCH60, END, {{0, 2}, {1, 2}, {0, -3}, {1, 1}}), true,
         std::string(61, 'x')},
        {"no end code", three_symbols('a', 'b', END, {{0, 2}, {1, 2}}), false, ""},
        {"codes cut", three_symbols('a', 'b', END, {{0, 2}, {1, 2}, {1, 1}}).substr(0, 8), false, ""},
        {"symbol past the last length", three_symbols('a', MATCH60 + 1, END, {{1, 2}, {1, 1}}), false, ""},
        {"deep tree, tabled", deep_tree(24, "abcwz"), true, "abcwz"},
        {"deep tree, walked", deep_tree(40, "abz"), true, "abz"},
        {"deep tree, walked, cut", without_last(deep_tree(40, "abz"), 3), false, ""},
        {"node count 0", distilled_header({}).bytes, false, ""},
        {"node count 1", distilled_header({4 + 'a'}).bytes, false, ""},
        {"node count 630", distilled_header(std::vector<unsigned>(630, 700)).bytes, false, ""},
        {"entry width 0", distilled_header({4 + 'a', 4 + 'b', 0, 4 + END}, 0).bytes, false, ""},
        {"entry width 17", distilled_header({4, 5, 0, 6}, 17).bytes, false, ""},
        {"node past the table", distilled_header({4 + 'a', 4 + 'b', 3, 4 + END}).bytes, false, ""},
        {"node loops to the root", distilled_header({4 + 'a', 2, 0, 4 + END}).bytes, false, ""},
        {"node reached twice", distilled_header({4 + 'a', 4 + 'b', 0, 0}).bytes, false, ""},
        {"header cut", std::string("\x04\x00", 2), false, ""},
        {"entries cut", distilled_header({4 + 'a', 4 + 'b', 0, 4 + END}).bytes.substr(0, 5), false, ""},
    };
    return cases;
}

void check_synthetic(OpenDecoder open, const std::vector<SyntheticCase>& cases) {
    for (const SyntheticCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run_memory(open, c.packed);
        if (c.ok) {
            ASSERT_TRUE(o.opened) << o.error;
            EXPECT_EQ(o.step, Step::end) << o.error;
            EXPECT_EQ(o.out, c.decoded);
        } else {
            EXPECT_TRUE(!o.opened || o.step == Step::failed);
        }
    }
}

TEST(DecodePak, DistilledBuiltStreams) { check_synthetic(open_pak_distilled, distilled_cases()); }

// Crushed streams of literal codes only: the framing keeps its flag bit (no strings are
// ever named), and the width follows the dictionary, which grows by one string a code
// after the first and, past 8,192 codes, replaces strings instead.
struct CrushWriter {
    BitWriter w;
    unsigned codes = 0;
    int width = 1;
    void literal(unsigned char c) {
        w.put(0, 1);
        w.put(c, 8);
        step();
    }
    void string_code(unsigned code) {
        w.put(1, 1);
        w.put(code - 256, width);
    }
    void end() { string_code(256); }
    void step() {
        ++codes;
        const unsigned strings = codes > 1 ? std::min(codes - 1, 8192u - 257u) : 0;
        if (strings >= (1u << width)) ++width;
    }
};

std::string crushed_literals(const std::string& lzw_bytes, bool with_end = true) {
    CrushWriter c;
    for (char ch : lzw_bytes) c.literal(static_cast<unsigned char>(ch));
    if (with_end) c.end();
    return c.w.bytes;
}

// Bytes with every value but the run mark, in an order that repeats rarely.
std::string varied_bytes(size_t n) {
    std::string s;
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        const auto b = static_cast<unsigned char>(x >> 24);
        if (b != 0x90) s += static_cast<char>(b);
    }
    return s;
}

TEST(DecodePak, CrushedBuiltStreams) {
    const std::string many = varied_bytes(30000);  // past the full dictionary: replacements
    std::string runs_of_q = "q";
    for (int i = 0; i < 300; ++i) runs_of_q += "\x90\xff";
    const std::vector<SyntheticCase> cases = {
        {"empty", crushed_literals(""), true, ""},
        {"literals", crushed_literals("hello"), true, "hello"},
        {"a run", crushed_literals("ab\x90\x05z"), true, "abbbbbz"},
        {"the run mark itself", crushed_literals(std::string("\x90\x00", 2)), true, "\x90"},
        {"a run of run marks", crushed_literals(std::string("\x90\x00\x90\x03", 4)), true, "\x90\x90\x90"},
        {"a run of one", crushed_literals("a\x90\x01"), true, "a"},
        {"runs past a piece", crushed_literals(runs_of_q), true, std::string(1 + 300 * 254, 'q')},
        {"full dictionary", crushed_literals(many), true, many},
        {"no end code", crushed_literals("hello", false), false, ""},
        {"a run before any byte", crushed_literals("\x90\x05"), false, ""},
        {"ends inside a run", crushed_literals("a\x90"), false, ""},
        {"first code a string", [] {
             CrushWriter c;
             c.string_code(257);
             c.end();
             return c.w.bytes;
         }(), false, ""},
        {"a string not made yet", [] {
             CrushWriter c;
             for (char ch : std::string("abcde")) c.literal(static_cast<unsigned char>(ch));
             c.string_code(263);  // 257 to 260 are made, 261 would be the next
             c.end();
             return c.w.bytes;
         }(), false, ""},
        {"nothing", "", false, ""},
        {"zero bytes", std::string(100, '\0'), false, ""},
    };
    check_synthetic(open_pak_crushed, cases);
}

// A full dictionary, then string codes at random and the end code: whatever strings the
// replacements make of them, the decoder ends. The codes follow the framing the decoder
// expects: flagged until 375 of the last 500 codes are strings, then plain.
TEST(DecodePak, CrushedRandomCodesOnAFullDictionaryEnd) {
    constexpr unsigned FILL = 8000;  // literals: more than the 7,935 strings the dictionary holds
    constexpr unsigned WIDTH = 13;   // bits, once the dictionary is full
    uint32_t x = 99;
    unsigned ended = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        CrushWriter c;
        for (char ch : varied_bytes(FILL)) c.literal(static_cast<unsigned char>(ch));
        unsigned strings_in_window = 0;  // the window held literals only
        auto put_code = [&](unsigned code) {
            const bool flagged = strings_in_window < 375;
            if (flagged) c.w.put(1, 1);
            c.w.put(flagged ? code - 256 : code, WIDTH);
        };
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            put_code(257 + (x >> 8) % (8192 - 257));
            strings_in_window = std::min(strings_in_window + 1, 500u);
        }
        put_code(256);
        const Outcome o = run_memory(open_pak_crushed, c.w.bytes);
        EXPECT_TRUE(o.opened);
        EXPECT_NE(o.step, Step::more);
        if (o.step == Step::end) ++ended;
    }
    EXPECT_EQ(ended, 40u);  // every code named a string the dictionary had
}

}  // namespace

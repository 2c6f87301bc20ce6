#include <fcntl.h>
#include <gtest/gtest.h>
#include <lha_decoder.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/lzh_methods.h"
#include "decode/method_table.h"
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

std::string fixture_path(const std::string& name) { return test_support::decode_fixture_path("lzh/" + name); }
std::string fixture(const std::string& name) { return test_support::read_file(fixture_path(name)); }

using test_support::Decoded;
using test_support::decode;
using test_support::run_decoder;

MethodParams lzh_params(std::string_view method, uint64_t size) {
    MethodParams p;
    p.method = method;
    p.size = size;
    return p;
}

// The decoder a member of a fixture archive needs, as the archive search will choose it.
bool choose_decoder(const delvix::lister::ArchiveContents& c, const delvix::lister::Member& m, OpenDecoder& open, MethodParams& p) {
    p.size = m.size;
    p.method = m.method;
    p.variant = m.method_id;
    switch (c.format) {
        case delvix::lister::ArchiveFormat::lzh:
            open = delvix::decode::open_lzh;
            p.variant = m.flags;
            return true;
        case delvix::lister::ArchiveFormat::zoo: open = delvix::decode::open_zoo_lh5; return m.method_id == 2;
        case delvix::lister::ArchiveFormat::arj:
            open = m.method_id == 4 ? delvix::decode::open_arj_fastest : delvix::decode::open_arj_lh;
            return m.method_id >= 1 && m.method_id <= 4;
        default: return false;
    }
}

std::string path_of(const delvix::lister::Member& m) { return m.directory.empty() ? m.name : m.directory + "/" + m.name; }

uint32_t crc_of(const delvix::lister::Member& m, const std::string& out) {
    return m.crc_bits == 32 ? delvix::lister::crc32_ieee(out) : delvix::lister::crc16_arc(out);
}

// LICENSE as stored by ARJ: every LICENSE member of the real fixtures holds these bytes.
std::string license_text() {
    std::string bytes = fixture("arj-stored.arj");
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(c.members.size(), 1u);
    if (c.members.empty()) return {};
    const delvix::lister::Member& m = c.members[0];
    EXPECT_EQ(m.method, "stored");
    return bytes.substr(m.data_offset, m.packed);
}

std::string expected_content(const std::string& name) { return name == "LICENSE" ? license_text() : fixture(name); }

// One member of a fixture archive: where it is, its method as listed, and the file that
// holds its original bytes.
struct RealMember {
    const char* archive;
    const char* path;
    const char* method;
    const char* original;  // nullptr: the header's CRC is the only oracle
    size_t trailer = 0;  // packed bytes at the end that the decoded size never reaches
};

// Made by jlha (lh0, lh5-lh7 through its front end; lh1-lh4, lz5, lzs, lz4 through its
// library), arj 3.10 (methods 1-4), and the DOS-era tools of the shared real fixtures.
const RealMember REAL_MEMBERS[] = {
    {"lh0.lzh", "text.txt", "lh0", "text.txt"},
    {"lh1.lzh", "text.txt", "lh1", "text.txt"},
    {"lh1.lzh", "mixed.bin", "lh1", "mixed.bin"},
    {"lh2.lzh", "mixed.bin", "lh2", "mixed.bin"},
    {"lh3.lzh", "text.txt", "lh3", "text.txt"},
    {"lh3.lzh", "mixed.bin", "lh3", "mixed.bin"},
    {"lh4.lzh", "text.txt", "lh4", "text.txt"},
    {"lh4.lzh", "mixed.bin", "lh4", "mixed.bin"},
    {"lh5.lzh", "text.txt", "lh5", "text.txt"},
    {"lh5.lzh", "mixed.bin", "lh5", "mixed.bin"},
    {"lh6.lzh", "text.txt", "lh6", "text.txt"},
    {"lh6.lzh", "mixed.bin", "lh6", "mixed.bin"},
    {"lh7.lzh", "text.txt", "lh7", "text.txt"},
    {"lh7.lzh", "mixed.bin", "lh7", "mixed.bin"},
    {"lz4.lzh", "text.txt", "lz4", "text.txt"},
    {"lz5.lzh", "text.txt", "lz5", "text.txt"},
    {"lz5.lzh", "mixed.bin", "lz5", "mixed.bin"},
    {"lzs.lzh", "text.txt", "lzs", "text.txt"},
    {"lzs.lzh", "mixed.bin", "lzs", "mixed.bin"},
    {"arj_m1.arj", "text.txt", "arj1", "text.txt"},
    {"arj_m1.arj", "mixed.bin", "arj1", "mixed.bin"},
    {"arj_m2.arj", "text.txt", "arj2", "text.txt"},
    {"arj_m2.arj", "mixed.bin", "arj2", "mixed.bin"},
    {"arj_m3.arj", "text.txt", "arj3", "text.txt"},
    {"arj_m3.arj", "mixed.bin", "arj3", "mixed.bin"},
    {"arj_m4.arj", "text.txt", "arj4", "text.txt"},
    {"arj_m4.arj", "mixed.bin", "arj4", "mixed.bin"},
    {"arj-method1.arj", "LICENSE", "arj1", "LICENSE"},
    {"arj-method2.arj", "LICENSE", "arj2", "LICENSE"},
    {"arj-method3.arj", "LICENSE", "arj3", "LICENSE"},
    {"arj-method4.arj", "LICENSE", "arj4", "LICENSE"},
    // ZOO ends its lh5 stream with an end block after the last code.
    {"zoo-high_per.zoo", "../license", "lh5", "LICENSE", 2},
    // LHARK 0.4d's own -lh7- (a level 1 header with OS id ' '), and PMarc 1.24's -pm1-,
    // whose stream ends a few bits short of its last codes.
    {"lhark-lh7.lzh", "GPL-2", "lh7", nullptr},
    {"pm1.pma", "COPYING.TXT", "pm1", nullptr},
};

// The member of a real fixture, with its packed bytes and the decoder it needs.
struct Loaded {
    delvix::lister::Member member;
    std::string packed;
    OpenDecoder open = nullptr;
    MethodParams params;
    std::string method;  // owns what params.method views
};

bool load(const RealMember& r, Loaded& l) {
    std::string bytes = fixture(r.archive);
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    delvix::decode::apply_method_table(c);
    for (const delvix::lister::Member& m : c.members) {
        if (path_of(m) != r.path) continue;
        l.member = m;
        l.method = m.method;
        l.packed = bytes.substr(m.data_offset, m.packed);
        bool ok = choose_decoder(c, m, l.open, l.params);
        l.params.method = l.method;
        return ok;
    }
    return false;
}

TEST(DecodeLzh, RealMembersDecodeBitExact) {
    for (const RealMember& r : REAL_MEMBERS) {
        SCOPED_TRACE(std::string(r.archive) + " " + r.path);
        Loaded l;
        ASSERT_TRUE(load(r, l));
        EXPECT_EQ(l.member.method, r.method);
        Decoded d = decode(l.open, l.packed, l.params);
        ASSERT_TRUE(d.opened) << d.error;
        EXPECT_TRUE(d.ended) << d.error;
        if (r.original) {
            EXPECT_EQ(d.out, expected_content(r.original));
        }
        EXPECT_EQ(crc_of(l.member, d.out), l.member.crc);
    }
}

// The lister's fixtures: the same decoders, checked against the stored CRC.
TEST(DecodeLzh, ListerFixturesMatchTheirCrc) {
    const char* archives[] = {"level0.lzh", "level1.lzh", "lh6.lzh", "lh7.lzh", "nested.lzh",
                              "nested.arj", "m2.arj",     "m3.arj",  "m4.arj",  "nested.zoo"};
    int decoded = 0;
    for (const char* name : archives) {
        std::string bytes = test_support::read_file(std::string(TESTS_DIR) + "/lister_fixtures/" + name);
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
        delvix::decode::apply_method_table(c);
        ASSERT_FALSE(c.members.empty()) << name;
        for (const delvix::lister::Member& m : c.members) {
            OpenDecoder open = nullptr;
            MethodParams p;
            if (!choose_decoder(c, m, open, p)) continue;
            SCOPED_TRACE(std::string(name) + " " + path_of(m));
            Decoded d = decode(open, std::string_view(bytes).substr(m.data_offset, m.packed), p);
            EXPECT_TRUE(d.ended) << d.error;
            EXPECT_EQ(d.out.size(), m.size);
            EXPECT_EQ(crc_of(m, d.out), m.crc);
            ++decoded;
        }
    }
    EXPECT_GE(decoded, 15);
}

// A garbled ARJ member (password "secret") must not come out as if it were plain.
TEST(DecodeLzh, GarbledArjMemberFails) {
    std::string bytes = test_support::read_file(std::string(TESTS_DIR) + "/lister_fixtures/encrypted.arj");
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    delvix::decode::apply_method_table(c);
    ASSERT_EQ(c.members.size(), 1u);
    const delvix::lister::Member& m = c.members[0];
    ASSERT_TRUE(m.encrypted);
    OpenDecoder open = nullptr;
    MethodParams p;
    ASSERT_TRUE(choose_decoder(c, m, open, p));
    Decoded d = decode(open, std::string_view(bytes).substr(m.data_offset, m.packed), p);
    EXPECT_FALSE(d.ended && crc_of(m, d.out) == m.crc);
}

TEST(DecodeLzh, MethodsDecodable) {
    const struct {
        const char* method;
        bool decodable;
    } cases[] = {
        {"lh0", true},  {"lh1", true},  {"lh4", true},  {"lh5", true},   {"lh6", true},  {"lh7", true},
        {"lhx", true},  {"lz4", true},  {"lz5", true},  {"lzs", true},   {"pm0", true},  {"pm1", true},
        {"pm2", true},  {"lh3", true},  {"lh2", true}, {"lhd", false},  {"lh8", false}, {"pm3", false},
        {"", false},    {"lh", false},  {"lh5-", false}, {"-lh5-", false}, {"LH5", false},
    };
    for (const auto& c : cases) {
        delvix::lister::Member m;
        m.method = c.method;
        EXPECT_EQ(delvix::decode::member_decodable(delvix::lister::ArchiveFormat::lzh, m), c.decodable) << c.method;
    }
}

TEST(DecodeLzh, RefusedAtOpen) {
    const struct {
        OpenDecoder open;
        const char* method;
        unsigned variant;
        bool size_known;
    } cases[] = {
        {delvix::decode::open_lzh, "lh8", 0, true},       {delvix::decode::open_lzh, "lhd", 0, true},
        {delvix::decode::open_lzh, "lh2", 0, false},
        {delvix::decode::open_lzh, "lh3", 0, false},      {delvix::decode::open_lzh, "pm2", 0, false},
        {delvix::decode::open_lzh, "lh5", 0, false},      {delvix::decode::open_arj_lh, "", 0, true},
        {delvix::decode::open_arj_lh, "", 4, true},       {delvix::decode::open_arj_fastest, "", 4, false},
        {delvix::decode::open_zoo_lh5, "", 2, false},
    };
    for (const auto& c : cases) {
        MethodParams p = lzh_params(c.method, 10);
        p.variant = c.variant;
        p.size_known = c.size_known;
        Decoded d = decode(c.open, "0123456789", p);
        EXPECT_FALSE(d.opened) << c.method << " " << c.variant;
        EXPECT_FALSE(d.error.empty());
    }
}

// Streams whose every method has nothing to decode: an empty member ends at once.
TEST(DecodeLzh, EmptyMemberEnds) {
    for (const char* method : {"lh0", "lh1", "lh2", "lh3", "lh5", "lh7", "lz5", "lzs", "pm2"}) {
        Decoded d = decode(delvix::decode::open_lzh, "", lzh_params(method, 0));
        EXPECT_TRUE(d.ended) << method << " " << d.error;
        EXPECT_EQ(d.out, "");
    }
    Decoded d = decode(delvix::decode::open_arj_fastest, "", lzh_params("", 0));
    EXPECT_TRUE(d.ended);
}

// The stored methods: the packed bytes themselves, cut at the decoded size.
TEST(DecodeLzh, StoredMethods) {
    for (const char* method : {"lh0", "lz4", "pm0"}) {
        SCOPED_TRACE(method);
        Decoded whole = decode(delvix::decode::open_lzh, "hello, world", lzh_params(method, 12));
        EXPECT_TRUE(whole.ended);
        EXPECT_EQ(whole.out, "hello, world");
        Decoded cut = decode(delvix::decode::open_lzh, "hello, world", lzh_params(method, 5));
        EXPECT_TRUE(cut.ended);
        EXPECT_EQ(cut.out, "hello");
        Decoded short_input = decode(delvix::decode::open_lzh, "hello", lzh_params(method, 12));
        EXPECT_FALSE(short_input.ended);
        EXPECT_EQ(short_input.out, "hello");
    }
}

// -lz5- by hand: a flag byte (bit set: a literal byte follows; clear: a two-byte copy of
// ((b1 & 0xF0) << 4 | b0, at most 4095) for (b1 & 0x0F) + 3 bytes from the 4 KiB ring),
// then its eight items. The ring starts filled (a run of 13 of each byte value, ...) and
// output goes in at 4096 - 18.
std::string lz5_copy(unsigned position, unsigned length) {
    return {static_cast<char>(position & 0xFF), static_cast<char>(((position >> 4) & 0xF0) | (length - 3))};
}

TEST(DecodeLzh, HandMadeLz5) {
    const unsigned START = 4096 - 18;
    const struct {
        const char* what;
        std::string stream;
        uint64_t size;
        std::string out;
        bool ended;
    } cases[] = {
        {"literals", std::string("\xFF") + "abcdefgh" + "\x03" + "ij", 10, "abcdefghij", true},
        {"a run of the preset ring", std::string("\x00", 1) + lz5_copy('A' * 13, 13), 13, std::string(13, 'A'), true},
        {"a copy of its own output", std::string("\x07") + "xyz" + lz5_copy(START, 6), 9, "xyzxyzxyz", true},
        {"the copy cut at the size", std::string("\x07") + "xyz" + lz5_copy(START, 6), 7, "xyzxyzx", true},
        // The input ends inside a copy: the one byte there is no command.
        {"cut inside a copy", std::string("\x07") + "xyz" + lz5_copy(START, 6).substr(0, 1), 9, "xyz", false},
        {"one byte of a second copy", std::string("\x07") + "xyz" + lz5_copy(START, 6) + "\xFF", 20, "xyzxyzxyz", false},
    };
    for (const auto& c : cases) {
        Decoded d = decode(delvix::decode::open_lzh, c.stream, lzh_params("lz5", c.size));
        EXPECT_EQ(d.out, c.out) << c.what;
        EXPECT_EQ(d.ended, c.ended) << c.what << " " << d.error;
    }
}

// ARJ method 4 by hand, most significant bit first.
struct BitWriter : test_support::MsbBitWriter {
    // A literal: length code 0 (one zero bit), then the byte.
    void literal(unsigned char c) {
        put(0, 1);
        put(c, 8);
    }
    // A match of length 3 (length value 1: bits 10 0) at distance 1 + (9 bits after a 0).
    void match3(unsigned distance) {
        put(0b100, 3);
        put(0, 1);
        put(distance - 1, 9);
    }
    // A value of a unary-prefixed code: as many one-bits as widths above first, a zero-bit
    // unless at last, then the value's offset into its width.
    void prefixed(unsigned value, int first, int last) {
        int width = first;
        unsigned base = 0;
        while (width < last && value >= base + (1u << width)) {
            base += 1u << width;
            ++width;
        }
        put((1u << (width - first)) - 1, width - first);
        if (width < last) put(0, 1);
        put(value - base, width);
    }
    // Any match: length 3 to 256, distance 1 to 15,872.
    void match(unsigned length, unsigned distance) {
        prefixed(length - 2, 0, 7);
        prefixed(distance - 1, 9, 13);
    }
};

TEST(DecodeLzh, HandMadeArjFastest) {
    BitWriter ab;
    ab.literal('a');
    ab.literal('b');
    ab.match3(2);  // abab a
    BitWriter far;  // the longest length (7 one-bits, 7 bits of ones: 254 + 2 = 256) at distance 1
    far.literal('z');
    far.put(0x7F, 7);
    far.put(0x7F, 7);
    far.put(0, 1);
    far.put(0, 9);
    BitWriter before;  // a match of distance 2 after one byte
    before.literal('q');
    before.match3(2);
    const struct {
        const char* what;
        std::string stream;
        uint64_t size;
        std::string out;
        bool ended;
    } cases[] = {
        {"literals and a match", ab.bytes, 5, "ababa", true},
        {"a match going on past the size", ab.bytes, 4, "abab", false},
        {"the longest match", far.bytes, 257, std::string(257, 'z'), true},
        {"the input ends", ab.bytes, 9, "ababa", false},
        {"a match before the start", before.bytes, 4, "q", false},
    };
    for (const auto& c : cases) {
        Decoded d = decode(delvix::decode::open_arj_fastest, c.stream, lzh_params("", c.size));
        EXPECT_EQ(d.out, c.out) << c.what;
        EXPECT_EQ(d.ended, c.ended) << c.what << " " << d.error;
        if (!c.ended) {
            EXPECT_FALSE(d.error.empty()) << c.what;
        }
    }
}

// A member of several pieces, made of items chosen to cross a piece's end with a match and
// to reach back across it, up to the longest distance, overlapping their own bytes or not.
TEST(DecodeLzh, ArjFastestAcrossPieces) {
    std::mt19937 rng(4);
    BitWriter w;
    std::string out;
    while (out.size() < 3 * delvix::decode::OUTPUT_PIECE + 1000) {
        const unsigned pick = rng() % 8;
        if (pick < 3 || out.size() < 8) {
            const auto c = static_cast<unsigned char>('a' + rng() % 26);
            w.literal(c);
            out += static_cast<char>(c);
            continue;
        }
        const unsigned length = pick == 3 ? 256 : pick == 6 ? 9 + rng() % 248 : 3 + rng() % 254;
        const unsigned reach = static_cast<unsigned>(std::min<size_t>(out.size(), 15872));
        const unsigned distance = pick == 4   ? reach                                        // the longest there is
                                  : pick == 5 ? 1 + rng() % 7                                // short, overlapping
                                  : pick == 6 ? 8 + rng() % (std::min(length - 1, reach) - 7)  // overlapping
                                              : 1 + rng() % reach;
        w.match(length, distance);
        for (unsigned k = 0; k < length; ++k) out += out[out.size() - distance];
    }
    Decoded whole = decode(delvix::decode::open_arj_fastest, w.bytes, lzh_params("", out.size()));
    EXPECT_TRUE(whole.ended) << whole.error;
    EXPECT_TRUE(whole.out == out) << whole.out.size() << " bytes";

    // Cut in the third piece: what comes is the member's own, then the input's end.
    const std::string cut = w.bytes.substr(0, w.bytes.size() * 3 / 4);
    Decoded part = decode(delvix::decode::open_arj_fastest, cut, lzh_params("", out.size()));
    EXPECT_FALSE(part.ended);
    EXPECT_EQ(part.error, "the packed data ends before the member does");
    EXPECT_GT(part.out.size(), 2 * delvix::decode::OUTPUT_PIECE);
    EXPECT_TRUE(out.compare(0, part.out.size(), part.out) == 0);
}

// -lh3- by hand: a block's count of codes, the 286 symbols' lengths (a flag bit, 4 bits of
// length - 1), then 0 for the fixed position code, whose position 0 is the 2 bits 00.
std::string lh3_block(unsigned count, const std::vector<std::pair<unsigned, unsigned>>& lengths,
                      const std::vector<std::pair<unsigned, int>>& codes) {
    BitWriter w;
    w.put(count, 16);
    for (unsigned symbol = 0; symbol < 286; ++symbol) {
        unsigned length = 0;
        for (const auto& l : lengths)
            if (l.first == symbol) length = l.second;
        w.put(length != 0, 1);
        if (length != 0) w.put(length - 1, 4);
    }
    w.put(0, 1);
    for (const auto& c : codes) w.put(c.first, c.second);
    return w.bytes;
}

TEST(DecodeLzh, HandMadeLh3) {
    // One symbol: the first three lengths 1 stand for it (9 bits); its codes take no bits.
    BitWriter single;
    single.put(5, 16);
    for (int i = 0; i < 3; ++i) single.put(0b10000, 5);
    single.put('A', 9);
    single.put(0, 1);
    // 'x' (code 0) and a match of 3 (symbol 256, code 1) at position 0 with 6 low bits 0:
    // distance 1.
    const std::string match = lh3_block(3, {{'x', 1}, {256, 1}}, {{0, 1}, {1, 1}, {0, 2}, {0, 6}, {0, 1}});
    const std::string past = lh3_block(1, {{'x', 1}, {256, 1}}, {{1, 1}, {0, 2}, {0, 6}});
    const std::string over = lh3_block(1, {{'x', 1}, {'y', 1}, {256, 1}}, {{0, 1}});
    const struct {
        const char* what;
        std::string stream;
        uint64_t size;
        std::string out;
        bool ended;
    } cases[] = {
        {"one symbol", single.bytes, 5, "AAAAA", true},
        {"literal, match, literal", match, 5, "xxxxx", true},
        {"a match going on past the size", match, 3, "xxx", false},
        {"a match before the start: the window's spaces", past, 3, "   ", true},
        {"three codes of one bit", over, 1, "", false},
        {"the block ends with the input", match, 9, "xxxxx", false},
    };
    for (const auto& c : cases) {
        Decoded d = decode(delvix::decode::open_lzh, c.stream, lzh_params("lh3", c.size));
        EXPECT_EQ(d.out, c.out) << c.what;
        EXPECT_EQ(d.ended, c.ended) << c.what << " " << d.error;
    }
}

// LHA's static Huffman blocks by hand, every code of one symbol sent with a count of 0:
// the block's count of codes, the code-length code, the symbol code, the position code.
std::string static_block(unsigned codes, unsigned symbol, unsigned position, int position_bits,
                         const std::string& extra_bits = "") {
    BitWriter w;
    w.put(codes, 16);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 9);
    w.put(symbol, 9);
    w.put(0, position_bits);
    w.put(position, position_bits);
    for (char bit : extra_bits) w.put(bit == '1', 1);
    return w.bytes;
}

// The header of a block whose code-length code is sent as lengths (count, then 3 bits each;
// the two bits after the third length are a run of zeros).
std::string block_with_length_code(const std::vector<std::pair<unsigned, int>>& fields) {
    BitWriter w;
    w.put(1, 16);
    for (const auto& [value, bits] : fields) w.put(value, bits);
    w.put(0, 32);
    return w.bytes;
}

TEST(DecodeLzh, HandMadeStaticHuffmanBlocks) {
    const auto lh5 = [](std::string_view method = "lh5") { return lzh_params(method, 0); };
    const struct {
        const char* what;
        OpenDecoder open;
        MethodParams params;
        std::string stream;
        uint64_t size;
        std::string out;
        std::string error;  // empty: ends with out
    } cases[] = {
        {"one literal code", delvix::decode::open_lzh, lh5(), static_block(3, 'a', 0, 4), 3, "aaa", ""},
        {"a block going on past the size", delvix::decode::open_lzh, lh5(), static_block(9, 'a', 0, 4), 2, "aa",
         "the last block holds codes past the member's size"},
        {"the next block is past the end", delvix::decode::open_lzh, lh5(), static_block(3, 'a', 0, 4), 4, "aaa",
         "the packed data ends before the member does"},
        {"a block of no codes", delvix::decode::open_lzh, lh5(), static_block(0, 'a', 0, 4), 3, "",
         "a block of no codes"},
        {"a single symbol past 510", delvix::decode::open_lzh, lh5(), static_block(3, 510, 0, 4), 3, "",
         "a single symbol past the alphabet"},
        {"a single position past lh4's 13", delvix::decode::open_lzh, lh5("lh4"), static_block(3, 'a', 13, 4), 3, "",
         "a single code past its alphabet"},
        {"a match at the start", delvix::decode::open_lzh, lh5(), static_block(1, 256, 0, 4), 3, "",
         "a match before the start of the member"},
        {"a distance past ARJ's window", delvix::decode::open_arj_lh, lh5(""),
         static_block(1, 256, 16, 5, std::string(15, '1')), 3, "", "a match distance past the window"},
        {"19 code-length symbols at most", delvix::decode::open_lzh, lh5(), block_with_length_code({{20, 5}}), 3, "",
         "more code lengths than the code has symbols"},
        {"an incomplete code-length code", delvix::decode::open_lzh, lh5(), block_with_length_code({{1, 5}, {1, 3}}),
         3, "", "code lengths that are no complete prefix code"},
        {"an over-subscribed code-length code", delvix::decode::open_lzh, lh5(),
         block_with_length_code({{3, 5}, {1, 3}, {1, 3}, {1, 3}, {0, 2}}), 3, "",
         "code lengths that are no complete prefix code"},
        {"a code length of 17", delvix::decode::open_lzh, lh5(), block_with_length_code({{1, 5}, {7, 3}, {0x3FF, 10}}),
         3, "", "a code length past 16 bits"},
        // The code-length code is the one symbol 2: a run of 20 or more zero lengths.
        {"a run of zeros past the symbol count", delvix::decode::open_lzh, lh5(),
         block_with_length_code({{0, 5}, {2, 5}, {2, 9}, {0, 9}}), 3, "",
         "a run of zero code lengths past the symbol count"},
        {"511 symbol code lengths", delvix::decode::open_lzh, lh5(), block_with_length_code({{0, 5}, {3, 5}, {511, 9}}),
         3, "", "more symbol code lengths than symbols"},
    };
    for (const auto& c : cases) {
        MethodParams p = c.params;
        p.size = c.size;
        p.variant = c.open == delvix::decode::open_arj_lh ? 1 : 0;
        Decoded d = decode(c.open, c.stream, p);
        EXPECT_EQ(d.out, c.out) << c.what;
        EXPECT_EQ(d.ended, c.error.empty()) << c.what;
        EXPECT_EQ(d.error, c.error) << c.what;
    }
}

// -pm2- has no creator here: a writer of valid streams stands in for PMarc. It sends
// complete codes (the code tree's 29 symbols, the offset tree's 5 to 8), literals as their
// place in the move-to-front list, and copies of every kind, and keeps the bytes they stand
// for. liblhasa's decoder, made from PMarc's own decoder, reads them back as well.
struct MoveToFront {
    uint8_t prev[256], next[256];
    uint8_t head = 0x20;
    MoveToFront() {
        for (unsigned i = 0; i < 256; ++i) {
            prev[i] = static_cast<uint8_t>(i + 1);
            next[i] = static_cast<uint8_t>(i - 1);
        }
        const uint8_t links[][2] = {{0x7F, 0x00}, {0x1F, 0xA0}, {0xDF, 0x80}, {0x9F, 0xE0}, {0xFF, 0x20}};
        for (const auto& l : links) {
            prev[l[0]] = l[1];
            next[l[1]] = l[0];
        }
    }
    unsigned place_of(uint8_t b) const {
        unsigned count = 0;
        for (uint8_t code = head; code != b; code = prev[code]) ++count;
        return count;
    }
    void use(uint8_t b) {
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

struct Pm2Writer {
    BitWriter bits;
    std::string out;  // what the stream stands for
    std::string ring = std::string(8192, ' ');
    MoveToFront history;
    std::mt19937 rng;
    int stage = 0;
    uint64_t next_rebuild = 0;
    std::vector<uint8_t> code_lengths, offset_lengths;

    explicit Pm2Writer(unsigned seed) : rng(seed) {}

    // Canonical codes, as the decoder assigns them: by length, then by symbol.
    static std::vector<uint32_t> codes_of(const std::vector<uint8_t>& lengths) {
        std::vector<uint32_t> codes(lengths.size());
        uint32_t code = 0;
        for (int len = 1; len <= 24; ++len) {
            for (size_t i = 0; i < lengths.size(); ++i)
                if (lengths[i] == len) codes[i] = code++;
            code <<= 1;
        }
        return codes;
    }
    void put_code(const std::vector<uint8_t>& lengths, unsigned symbol) {
        bits.put(codes_of(lengths)[symbol], lengths[symbol]);
    }
    void code_tree() {
        // 29 codes (8 literal groups, 21 copy codes): three of 4 bits, the rest of 5 (least
        // length 4, entries of 2 bits).
        code_lengths.assign(29, 5);
        for (int k = 0; k < 3; ++k) code_lengths[rng() % 29] = 4;
        while (std::count(code_lengths.begin(), code_lengths.end(), 4) < 3) code_lengths[rng() % 29] = 4;
        bits.put(29, 5);
        bits.put(4, 3);
        bits.put(2, 3);
        for (uint8_t len : code_lengths) bits.put(len - 4 + 1, 2);
    }
    void offset_tree(int count) {
        static const std::vector<uint8_t> complete[] = {
            {2, 2, 2, 3, 3}, {2, 2, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3, 3, 3}};
        offset_lengths = complete[count - 5];
        std::shuffle(offset_lengths.begin(), offset_lengths.end(), rng);
        for (uint8_t len : offset_lengths) bits.put(len, 3);
    }
    void rebuild() {
        switch (stage++) {
            case 0: bits.put(0, 1); code_tree(); offset_tree(5); next_rebuild = 1024; break;
            case 1: offset_tree(6); next_rebuild = 2048; break;
            case 2: offset_tree(7); next_rebuild = 4096; break;
            case 3: {
                bool again = rng() % 2;
                bits.put(again, 1);
                if (again) code_tree();
                offset_tree(8);
                next_rebuild = 8192;
                break;
            }
            default: {
                bool again = rng() % 2;
                bits.put(again, 1);
                if (again) {
                    code_tree();
                    offset_tree(8);
                }
                next_rebuild += 4096;
                stage = 4;
            }
        }
    }
    void emit(uint8_t b) {
        ring[out.size() % 8192] = static_cast<char>(b);
        out += static_cast<char>(b);
        history.use(b);
    }
    void literal(uint8_t b) {
        static const unsigned BASE[] = {0, 8, 16, 32, 64, 96, 128, 192, 256};
        static const int WIDTH[] = {3, 3, 4, 5, 5, 5, 6, 6};
        unsigned count = history.place_of(b);
        unsigned group = 0;
        while (count >= BASE[group + 1]) ++group;
        put_code(code_lengths, group);
        bits.put(count - BASE[group], WIDTH[group]);
        emit(b);
    }
    void copy(unsigned code) {  // copy code 0-20 (tree symbol code + 8)
        static const unsigned BASE[] = {17, 25, 33, 65, 129, 256};
        static const int WIDTH[] = {3, 3, 5, 6, 7, 0};
        put_code(code_lengths, code + 8);
        unsigned length = code + 2;
        if (code >= 15) {
            unsigned extra = WIDTH[code - 15] ? rng() % (1u << WIDTH[code - 15]) : 0;
            bits.put(extra, WIDTH[code - 15]);
            length = BASE[code - 15] + extra;
        }
        unsigned offset = 0;
        if (code == 0) {
            offset = rng() % 64;
            bits.put(offset, 6);
        } else if (code < 20) {
            unsigned width = rng() % offset_lengths.size();
            put_code(offset_lengths, width);
            if (width == 0) {
                offset = rng() % 64;
                bits.put(offset, 6);
            } else {
                unsigned extra = rng() % (1u << (width + 5));
                bits.put(extra, static_cast<int>(width + 5));
                offset = (1u << (width + 5)) + extra;
            }
        }
        for (unsigned i = 0; i < length; ++i)
            emit(static_cast<uint8_t>(ring[(out.size() + 8192 - offset - 1) % 8192]));
    }
    // Items until the stream stands for at least size bytes.
    void write(size_t size) {
        static const char ALPHABET[] = "etaoin shrdlu\nETAOIN0123";
        while (out.size() < size) {
            if (out.size() >= next_rebuild) rebuild();
            unsigned pick = rng() % 10;
            if (pick < 5) {
                literal(pick == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(ALPHABET[rng() % 24]));
            } else {
                copy(rng() % 21);
            }
        }
    }
};

std::string pm2_stream(unsigned seed, size_t size, std::string& out) {
    Pm2Writer w(seed);
    w.write(size);
    out = w.out;
    return w.bits.bytes;
}

// liblhasa's -pm2- on the same stream, straight through its API.
std::string lhasa_pm2(const std::string& stream, size_t size) {
    struct Source {
        const std::string* bytes;
        size_t at;
    } source{&stream, 0};
    auto pull = [](void* buf, size_t len, void* data) -> size_t {
        auto* src = static_cast<Source*>(data);
        size_t n = std::min(len, src->bytes->size() - src->at);
        memcpy(buf, src->bytes->data() + src->at, n);
        src->at += n;
        return n;
    };
    char name[] = "-pm2-";
    LHADecoder* d = lha_decoder_new(lha_decoder_for_name(name), pull, &source, size);
    std::string out(size, '\0');
    size_t n = lha_decoder_read(d, reinterpret_cast<uint8_t*>(out.data()), size);
    lha_decoder_free(d);
    out.resize(n);
    return out;
}

TEST(DecodeLzh, Pm2WrittenStreams) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::string original;
        const std::string stream = pm2_stream(seed, 2000 + seed * 1700, original);
        Decoded d = decode(delvix::decode::open_lzh, stream, lzh_params("pm2", original.size()));
        EXPECT_TRUE(d.ended) << d.error;
        EXPECT_TRUE(d.out == original);
        EXPECT_TRUE(lhasa_pm2(stream, original.size()) == original);
        // Damaged: cut short it fails; with a bit flipped it ends in no more than its size.
        for (size_t cut : {size_t{0}, size_t{1}, stream.size() / 3, stream.size() - 1}) {
            Decoded c = decode(delvix::decode::open_lzh, std::string_view(stream).substr(0, cut),
                               lzh_params("pm2", original.size()));
            EXPECT_TRUE(!c.ended || c.out != original) << "cut at " << cut;
        }
        std::mt19937 rng(seed);
        for (int i = 0; i < 20; ++i) {
            std::string damaged = stream;
            damaged[rng() % damaged.size()] ^= static_cast<char>(1 << (rng() % 8));
            decode(delvix::decode::open_lzh, damaged, lzh_params("pm2", original.size()));
        }
    }
}

// Where liblhasa's -pm2- reads past its copy-length table: a code tree of the one code
// "count - 1" with a count of 0 (all zero bits), or copy codes 21 and 22.
TEST(DecodeLzh, Pm2CodesPastTheLengthTable) {
    Decoded zeros = decode(delvix::decode::open_lzh, std::string(16, '\0'), lzh_params("pm2", 100));
    EXPECT_FALSE(zeros.ended);
    EXPECT_EQ(zeros.out, "");
    EXPECT_FALSE(zeros.error.empty());
    for (unsigned code : {29u, 30u}) {  // tree symbols 29, 30: copy codes 21, 22
        BitWriter w;
        w.put(0, 1);
        w.put(code + 1, 5);  // a count of code + 1 and a least length of 0: the one code
        w.put(0, 3);
        w.put(0, 24);
        Decoded d = decode(delvix::decode::open_lzh, w.bytes, lzh_params("pm2", 100));
        EXPECT_FALSE(d.ended) << code;
        EXPECT_EQ(d.out, "") << code;
    }
}

// liblhasa's -pm1- reads zero bytes past its input's end (some archives need a few): what
// it makes of them is cut off, so a damaged member fails instead of running to its size.
TEST(DecodeLzh, Pm1PastTheEndIsBounded) {
    for (const std::string& stream : {std::string(), std::string(40, '\x55'), std::string(300, '\xA7')}) {
        Decoded d = decode(delvix::decode::open_lzh, stream, lzh_params("pm1", 1u << 24));
        EXPECT_FALSE(d.ended);
        EXPECT_FALSE(d.error.empty());
        EXPECT_LT(d.out.size(), 8192u + 300 * 300);
    }
}

// Through a file, in the packed blocks the archive search reads: a stored member and an
// lz5 stream of copies whose two bytes fall across a block's end.
TEST(DecodeLzh, PackedInputFromFile) {
    std::string stored;
    for (int i = 0; i < 200000; ++i) stored += static_cast<char>('a' + i % 23);
    std::string lz5;
    for (int group = 0; group < 9000; ++group) {
        lz5 += '\0';
        for (int k = 0; k < 8; ++k) lz5 += lz5_copy(static_cast<unsigned>((group * 8 + k) * 13 % 4096), 3 + k % 16);
    }
    const struct {
        const char* method;
        const std::string* stream;
        uint64_t size;
    } cases[] = {{"lh0", &stored, stored.size()}, {"lz5", &lz5, 9000 * (3 + 4 + 5 + 6 + 7 + 8 + 9 + 10)}};
    test_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string path = dir.path + "/packed.bin";
        test_support::write_file(path, "HEADER" + *c.stream + "TRAILER");
        Decoded from_memory = decode(delvix::decode::open_lzh, *c.stream, lzh_params(c.method, c.size));
        EXPECT_TRUE(from_memory.ended) << from_memory.error;
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        PackedInput in;
        delvix::decode::open_packed_file(in, fd, 6, c.stream->size());
        Decoded from_file = run_decoder(delvix::decode::open_lzh, in, lzh_params(c.method, c.size));
        close(fd);
        EXPECT_TRUE(from_file.ended) << from_file.error;
        EXPECT_EQ(from_file.out.size(), c.size);
        EXPECT_TRUE(from_file.out == from_memory.out);
    }
    EXPECT_EQ(decode(delvix::decode::open_lzh, stored, lzh_params("lh0", stored.size())).out, stored);
}

// Damaged copies of every real member: cut short, they fail or give other bytes; with bits
// flipped, they end, in no more than the decoded size; given a size past the real one,
// they fail when the packed data runs out.
TEST(DecodeLzh, DamagedRealMembers) {
    for (const RealMember& r : REAL_MEMBERS) {
        SCOPED_TRACE(std::string(r.archive) + " " + r.path);
        Loaded l;
        ASSERT_TRUE(load(r, l));
        const std::string original =
            r.original ? expected_content(r.original) : decode(l.open, l.packed, l.params).out;
        ASSERT_EQ(crc_of(l.member, original), l.member.crc);
        const size_t n = l.packed.size();
        const size_t needed = n - r.trailer;
        std::vector<size_t> cuts = {0, 1, 2, 3, needed / 2, needed - 2, needed - 1};
        for (size_t k = 1; k < 8; ++k) cuts.push_back(needed * k / 8);
        for (size_t cut : cuts) {
            Decoded d = decode(l.open, std::string_view(l.packed).substr(0, cut), l.params);
            EXPECT_TRUE(!d.ended || d.out != original) << "cut at " << cut;
        }
        MethodParams longer = l.params;
        longer.size = l.params.size * 2 + 1000;
        Decoded past = decode(l.open, l.packed, longer);
        EXPECT_FALSE(past.ended);
        EXPECT_FALSE(past.error.empty());
        EXPECT_EQ(past.out.substr(0, original.size()), original);

        std::mt19937 rng(static_cast<unsigned>(n));
        int caught = 0;
        const int FLIPS = 40;
        for (int i = 0; i < FLIPS; ++i) {
            std::string damaged = l.packed;
            size_t at = i < 4 ? static_cast<size_t>(i) : rng() % n;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << (rng() % 8)));
            Decoded d = decode(l.open, damaged, l.params);
            if (!d.ended || d.out != original) ++caught;
        }
        // A flipped bit in a stored member, or in bits a stream never uses, changes nothing
        // the decoder can see; the CRC is the caller's to check.
        if (l.member.method != "lh0" && l.member.method != "lz4") {
            EXPECT_GE(caught, FLIPS * 3 / 4);
        }
    }
}

// What may follow the last block at the member's size: ZOO's end block (a count of no codes,
// two zero bytes here), nothing else; LHA's writers leave nothing at all.
TEST(DecodeLzh, PackedDataAfterTheLastBlock) {
    Loaded zoo;
    ASSERT_TRUE(load({"zoo-high_per.zoo", "../license", "lh5", "LICENSE", 2}, zoo));
    const std::string& p = zoo.packed;
    ASSERT_EQ(p.substr(p.size() - 2), std::string(2, '\0'));
    Loaded lha;
    ASSERT_TRUE(load({"lh5.lzh", "mixed.bin", "lh5", "mixed.bin"}, lha));
    const std::string LEFT = "packed data left over";
    const struct {
        const char* what;
        const Loaded& member;
        std::string packed;
        std::string error;  // empty: it ends
    } cases[] = {
        {"ZOO with its end block", zoo, p, ""},
        {"ZOO without it", zoo, p.substr(0, p.size() - 2), ""},
        {"ZOO with a set bit in it", zoo, p.substr(0, p.size() - 1) + "\x01", LEFT},
        {"ZOO with a zero byte more", zoo, p + std::string(1, '\0'), LEFT},
        {"LHA as written", lha, lha.packed, ""},
        {"LHA with a zero byte more", lha, lha.packed + std::string(1, '\0'), LEFT},
        {"LHA with ZOO's end block", lha, lha.packed + std::string(2, '\0'), LEFT},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(c.member.open, c.packed, c.member.params);
        EXPECT_EQ(d.out.size(), c.member.member.size) << c.what;
        EXPECT_EQ(d.ended, c.error.empty()) << c.what << ": " << d.error;
        EXPECT_EQ(d.error, c.error) << c.what;
    }
}

// Damage of each kind to a real member of each decoder, and what must come of it.
TEST(DecodeLzh, DamagedCopiesOfRealMembers) {
    const std::string ENDS = "the packed data ends before the member does";
    enum Kind { cut_to_half, longer_by, zero_block_size, length_count_31, read_as_lh7 };
    const struct {
        RealMember member;
        Kind kind;
        uint64_t more;       // longer_by: bytes added to the decoded size
        std::string error;   // empty: it ends, with bytes other than the member's
    } cases[] = {
        {{"lh4.lzh", "text.txt", "lh4", "text.txt"}, cut_to_half, 0, ENDS},
        {{"lh4.lzh", "text.txt", "lh4", "text.txt"}, zero_block_size, 0, "a block of no codes"},
        {{"lh5.lzh", "mixed.bin", "lh5", "mixed.bin"}, cut_to_half, 0, ENDS},
        {{"lh5.lzh", "mixed.bin", "lh5", "mixed.bin"}, longer_by, 1, ENDS},
        {{"lh5.lzh", "mixed.bin", "lh5", "mixed.bin"}, length_count_31, 0,
         "more code lengths than the code has symbols"},
        {{"lh6.lzh", "mixed.bin", "lh6", "mixed.bin"}, zero_block_size, 0, "a block of no codes"},
        {{"lh6.lzh", "mixed.bin", "lh6", "mixed.bin"}, longer_by, 70000, ENDS},
        {{"lh7.lzh", "text.txt", "lh7", "text.txt"}, cut_to_half, 0, ENDS},
        {{"lh7.lzh", "text.txt", "lh7", "text.txt"}, length_count_31, 0, "more code lengths than the code has symbols"},
        {{"arj_m1.arj", "mixed.bin", "arj1", "mixed.bin"}, cut_to_half, 0, ENDS},
        {{"arj_m1.arj", "mixed.bin", "arj1", "mixed.bin"}, zero_block_size, 0, "a block of no codes"},
        {{"arj-method3.arj", "LICENSE", "arj3", "LICENSE"}, longer_by, 1, ENDS},
        // ZOO's end block is a block of no codes: a longer size reads it.
        {{"zoo-high_per.zoo", "../license", "lh5", "LICENSE", 2}, longer_by, 1, "a block of no codes"},
        {{"zoo-high_per.zoo", "../license", "lh5", "LICENSE", 2}, cut_to_half, 0, ENDS},
        {{"lhark-lh7.lzh", "GPL-2", "lh7", nullptr}, cut_to_half, 0, ENDS},
        {{"lhark-lh7.lzh", "GPL-2", "lh7", nullptr}, longer_by, 1, ENDS},
        {{"lhark-lh7.lzh", "GPL-2", "lh7", nullptr}, zero_block_size, 0, "a block of no codes"},
        {{"lhark-lh7.lzh", "GPL-2", "lh7", nullptr}, read_as_lh7, 0, ""},
        {{"pm1.pma", "COPYING.TXT", "pm1", nullptr}, cut_to_half, 0, ENDS},
        {{"pm1.pma", "COPYING.TXT", "pm1", nullptr}, longer_by, 1000000, ENDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member.archive) + " " + c.member.path + " damage " + std::to_string(c.kind));
        Loaded l;
        ASSERT_TRUE(load(c.member, l));
        const Decoded intact = decode(l.open, l.packed, l.params);
        ASSERT_TRUE(intact.ended) << intact.error;
        ASSERT_EQ(crc_of(l.member, intact.out), l.member.crc);
        std::string packed = l.packed;
        MethodParams p = l.params;
        switch (c.kind) {
            case cut_to_half: packed.resize(packed.size() / 2); break;
            case longer_by: p.size += c.more; break;
            case zero_block_size: packed[0] = packed[1] = '\0'; break;
            case length_count_31: packed[2] = static_cast<char>(packed[2] | 0xF8); break;
            case read_as_lh7: p.variant = 0; break;
        }
        const Decoded d = decode(l.open, packed, p);
        if (c.error.empty()) {
            EXPECT_TRUE(!d.ended || d.out != intact.out);
        } else {
            EXPECT_FALSE(d.ended);
            EXPECT_EQ(d.error, c.error);
            // Never much past the member; and what came before the damage is the member's
            // own, but for pm1, which makes up a few codes from zero bits past the end.
            EXPECT_LE(d.out.size(), intact.out.size() + 8192);
            const size_t common = std::min(d.out.size(), intact.out.size());
            if (l.member.method != "pm1") {
                EXPECT_TRUE(d.out.compare(0, common, intact.out, 0, common) == 0) << d.out.size() << " bytes";
            }
        }
    }
}

// Random bytes as every method's stream, for any size: the decoder ends and gives no more
// than the size.
TEST(DecodeLzh, NoiseEnds) {
    std::mt19937_64 rng(7);
    const char* methods[] = {"lh0", "lh1", "lh2", "lh3", "lh4", "lh5", "lh6", "lh7",
                             "lhx", "lz4", "lz5", "lzs", "pm0", "pm1", "pm2"};
    auto noise = [&rng]() {
        std::string s(rng() % 2000, '\0');
        int mode = static_cast<int>(rng() % 3);
        for (char& ch : s) {
            uint64_t v = mode == 0 ? rng() : mode == 1 ? (rng() & rng() & rng()) : (rng() | rng() | rng());
            ch = static_cast<char>(v);
        }
        return s;
    };
    for (const char* method : methods) {
        for (int i = 0; i < 60; ++i) {
            std::string stream = noise();
            MethodParams p = lzh_params(method, rng() % (1u << 18));
            decode(delvix::decode::open_lzh, stream, p);  // checks the size inside
        }
    }
    for (int i = 0; i < 300; ++i) {
        std::string stream = noise();
        MethodParams p = lzh_params("", rng() % (1u << 18));
        Decoded d = decode(delvix::decode::open_arj_fastest, stream, p);
        if (!d.ended) {
            EXPECT_FALSE(d.error.empty());
        }
        p.variant = 1 + static_cast<unsigned>(i % 3);
        decode(delvix::decode::open_arj_lh, stream, p);
    }
}

}  // namespace

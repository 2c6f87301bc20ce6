#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/zip_legacy.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/decode_test_support.h"
#include "tests/test_support.h"

namespace {

using namespace delvix::decode;

using test_support::Decoded;

Decoded decode(OpenDecoder open, std::string_view packed, uint64_t size, unsigned variant, bool size_known = true) {
    MethodParams p = test_support::sized(size, size_known);
    p.variant = variant;
    return test_support::decode(open, packed, p);
}

bool failed(const Decoded& d) { return !d.opened || d.step == Step::failed; }

// Bits least significant first, as the three methods read them.
using BitWriter = test_support::LsbBitWriter;

struct Fixture {
    std::string name;
    std::string bytes;
    delvix::lister::ArchiveContents contents;
};

Fixture fixture(const std::string& name) {
    Fixture f{name, test_support::read_file(std::string(TESTS_DIR) + "/fixtures/decode/" + name), {}};
    f.contents = delvix::lister::read_archive(f.bytes);
    return f;
}

std::string_view packed_of(const Fixture& f, const delvix::lister::Member& m) {
    return std::string_view(f.bytes).substr(m.data_offset, m.packed);
}

// The decoder of a member and what it is told, from the member's ZIP method and flags.
Decoded decode_member(std::string_view packed, const delvix::lister::Member& m, uint64_t size) {
    if (m.method_id == 1) return decode(open_zip_shrink, packed, size, 0);
    if (m.method_id == 6) return decode(open_zip_implode, packed, size, m.flags);
    return decode(open_zip_reduce, packed, size, m.method_id - 1);
}

// Real PKZIP members (example-*), the shared generator's literal-only streams (literal.zip) and
// the fixture script's streams with back references, checked there with unzip and 7z
// (encoded.zip): see fixtures/decode/README.md.
const std::vector<std::pair<std::string, size_t>> FIXTURES = {
    {"example-s.zip", 1}, {"example-r.zip", 1}, {"example-i.zip", 1}, {"literal.zip", 6}, {"encoded.zip", 16},
};

TEST(ZipLegacy, FixturesDecodeToTheirStoredSizeAndCrc) {
    for (const auto& [name, count] : FIXTURES) {
        Fixture f = fixture(name);
        ASSERT_EQ(f.contents.members.size(), count) << name;
        for (const delvix::lister::Member& m : f.contents.members) {
            SCOPED_TRACE(name + " " + m.name);
            Decoded d = decode_member(packed_of(f, m), m, m.size);
            EXPECT_EQ(d.step, Step::end) << d.error;
            EXPECT_EQ(d.out.size(), m.size);
            EXPECT_EQ(delvix::lister::crc32_ieee(d.out), m.crc);
            // A smaller stated size stops the stream there.
            Decoded half = decode_member(packed_of(f, m), m, m.size / 2);
            EXPECT_EQ(half.step, Step::end) << half.error;
            EXPECT_EQ(half.out, d.out.substr(0, m.size / 2));
        }
    }
}

TEST(ZipLegacy, TheThreeRealExamplesHoldTheSameBytes) {
    std::vector<std::string> outs;
    for (const char* name : {"example-s.zip", "example-r.zip", "example-i.zip"}) {
        Fixture f = fixture(name);
        const delvix::lister::Member& m = f.contents.members.at(0);
        outs.push_back(decode_member(packed_of(f, m), m, m.size).out);
    }
    EXPECT_EQ(outs[0].size(), 2048u);
    EXPECT_EQ(delvix::lister::crc32_ieee(outs[0]), 0x8314DDD9u);
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(outs[2], outs[0]);
}

// Cut or flipped packed data must fail or give other bytes than the member's; never more
// than the stated size (and the sanitizer build sees that nothing reads or writes astray).
TEST(ZipLegacy, DamagedMembersFailOrDiffer) {
    struct Damage {
        bool cut;      // else one bit flipped
        double where;  // as a share of the packed size: the end of a cut, the byte of a flip
        int delta;     // bytes more or less that a cut keeps; the bit flipped
    };
    const Damage damages[] = {
        {true, 0.0, 0}, {true, 0.0, 1}, {true, 0.5, 0}, {true, 1.0, -1},
        {false, 0.0, 0}, {false, 0.0, 7}, {false, 0.3, 2}, {false, 0.5, 5}, {false, 0.9, 1},
    };
    for (const auto& [name, count] : FIXTURES) {
        Fixture f = fixture(name);
        for (const delvix::lister::Member& m : f.contents.members) {
            const std::string good = decode_member(packed_of(f, m), m, m.size).out;
            for (const Damage& dmg : damages) {
                std::string packed(packed_of(f, m));
                const size_t at = static_cast<size_t>(dmg.where * static_cast<double>(packed.size()));
                if (dmg.cut)
                    packed.resize(at + dmg.delta);
                else
                    packed[std::min(at, packed.size() - 1)] ^= static_cast<char>(1 << dmg.delta);
                SCOPED_TRACE(name + " " + m.name + (dmg.cut ? " cut to " : " flipped at ") + std::to_string(at));
                Decoded d = decode_member(packed, m, m.size);
                EXPECT_LE(d.out.size(), m.size);
                EXPECT_TRUE(failed(d) || d.out != good);
            }
        }
    }
}

// Every single-bit flip of the real members, and of every 61st bit of the others, ends (the
// test ends) without giving more than the stated size. Not every flip shows: the real members
// repeat a 64-byte line, so a distance 64 or 128 off copies the same bytes, and a flip in the
// last match's length may only change bytes past the end.
TEST(ZipLegacy, BitFlipsNeverRunPastTheStatedSize) {
    for (const auto& [name, count] : FIXTURES) {
        Fixture f = fixture(name);
        const size_t step = name.starts_with("example") ? 1 : 61;
        for (const delvix::lister::Member& m : f.contents.members) {
            for (size_t bit = 0; bit < m.packed * 8; bit += step) {
                std::string packed(packed_of(f, m));
                packed[bit / 8] = static_cast<char>(packed[bit / 8] ^ (1 << bit % 8));
                Decoded d = decode_member(packed, m, m.size);
                ASSERT_LE(d.out.size(), m.size) << name << " " << m.name << " bit " << bit;
            }
        }
    }
}

// ---------- shrink, code by code ----------

// Codes written at the width the decoder reads them.
struct ShrinkCodes {
    BitWriter w;
    int width = 9;
    ShrinkCodes& code(unsigned c) {
        w.put(c, width);
        return *this;
    }
    ShrinkCodes& grow() {
        code(256).code(1);
        ++width;
        return *this;
    }
    ShrinkCodes& clear() { return code(256).code(2); }
};

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// 7,935 byte codes fill the table with the pairs 257-8190. Four escapes widen the codes to
// 13 bits; 8190 gives its pair and adds 8191, the last free code. After the partial clear
// (every code was a leaf, the previous one too) the next pair goes to 257 with a cleared
// parent; then 258 is read as a pair and 260 as the code about to be assigned. unzip and 7z
// give the same bytes for this stream.
TEST(ZipShrink, FullTableWidestCodesAndAPartialClear) {
    ShrinkCodes s;
    std::string want;
    for (unsigned j = 0; j < 7935; ++j) {
        s.code(j % 251);
        want.push_back(static_cast<char>(j % 251));
    }
    for (int k = 0; k < 4; ++k) s.grow();
    s.code(8190);
    want += bytes_of({7933 % 251, 7934 % 251});
    ShrinkCodes full = s;
    full.code(200);
    ShrinkCodes orphan = s;
    orphan.clear().code(200).code(257);
    s.clear().code(200).code(201).code(258).code(260);
    want += bytes_of({200, 201, 200, 201, 200, 201, 200});

    Decoded d = decode(open_zip_shrink, s.w.finish(), want.size(), 0);
    EXPECT_EQ(d.step, Step::end) << d.error;
    EXPECT_EQ(d.out, want);
    // Without the clear the table has no room for the next pair.
    d = decode(open_zip_shrink, full.w.finish(), 7940, 0);
    EXPECT_EQ(d.step, Step::failed);
    EXPECT_EQ(d.error, "code table full");
    EXPECT_EQ(d.out.size(), 7937u);  // the bytes before the damage come out
    // Unless that code ends the member: then the pair is never needed.
    d = decode(open_zip_shrink, full.w.finish(), 7938, 0);
    EXPECT_EQ(d.step, Step::end) << d.error;
    // 257's parent was cleared and not given again: no string (7z agrees; unzip makes one up).
    d = decode(open_zip_shrink, orphan.w.finish(), 7940, 0);
    EXPECT_EQ(d.step, Step::failed);
    EXPECT_EQ(d.error, "bad code");
}

// "aaa...": after the first byte every code is the one the table is about to assign, each a
// byte longer; the codes widen at 512, 1024 and 2048, and the member spans several pieces.
TEST(ZipShrink, CodesNotYetInTheTable) {
    ShrinkCodes s;
    s.code('a');
    uint64_t size = 1;
    for (unsigned c = 257; c < 2300; ++c) {
        if (c == 512 || c == 1024 || c == 2048) s.grow();
        s.code(c);
        size += c - 255;
    }
    Decoded d = decode(open_zip_shrink, s.w.finish(), size, 0);
    EXPECT_EQ(d.step, Step::end) << d.error;
    EXPECT_EQ(d.out, std::string(size, 'a'));
    EXPECT_GT(size, 4 * OUTPUT_PIECE);
}

TEST(ZipShrink, DamagedCodes) {
    struct Case {
        const char* what;
        ShrinkCodes codes;
        const char* error;
    };
    ShrinkCodes wide;
    for (int k = 0; k < 5; ++k) wide.grow();
    std::vector<Case> cases = {
        {"a first code that is no byte", ShrinkCodes().code(300), "bad code"},
        {"a free code past the next one", ShrinkCodes().code('a').code(258), "bad code"},
        {"an escape of neither 1 nor 2", ShrinkCodes().code('a').code(256).code(3), "bad escape code"},
        {"a sixth widening", wide, "code width past 13 bits"},
        {"codes end before the size", ShrinkCodes().code('a').code('b'), "packed data ends early"},
    };
    for (Case& c : cases) {
        Decoded d = decode(open_zip_shrink, c.codes.w.finish(), 10, 0);
        EXPECT_EQ(d.step, Step::failed) << c.what;
        EXPECT_EQ(d.error, c.error) << c.what;
    }
}

// ---------- reduce, byte by byte ----------

// A reduce stream with every follower set empty, so each byte of the first stage is sent as
// it is: the bytes the DLE state machine reads.
std::string reduce_stream(const std::string& first_stage) {
    BitWriter w;
    for (int j = 0; j < 256; ++j) w.put(0, 6);
    for (unsigned char c : first_stage) w.put(c, 8);
    return w.finish();
}

// 4,096 bytes that differ in every place a copy could come from, then one back reference read
// under each factor: its byte after DLE splits into length and distance bits by the factor.
TEST(ZipReduce, TheFactorSplitsLengthAndDistance) {
    std::string prefix;
    for (int i = 0; i < 4096; ++i) prefix.push_back(static_cast<char>(i * 7 % 251 == 144 ? 1 : i * 7 % 251));
    struct Case {
        std::string reference;  // the bytes after DLE
        unsigned factor;
        size_t length;
        size_t distance;
    };
    const Case cases[] = {
        {bytes_of({0x81, 0x10}), 1, 1 + 3, 1 * 256 + 0x10 + 1},
        {bytes_of({0x81, 0x10}), 2, 1 + 3, 2 * 256 + 0x10 + 1},
        {bytes_of({0x81, 0x10}), 3, 1 + 3, 4 * 256 + 0x10 + 1},
        {bytes_of({0x81, 0x10}), 4, 1 + 3, 8 * 256 + 0x10 + 1},
        // All length bits set: a byte of length follows.
        {bytes_of({0xFF, 5, 0x20}), 1, 127 + 5 + 3, 1 * 256 + 0x20 + 1},
        {bytes_of({0xFF, 5, 0x20}), 4, 15 + 5 + 3, 15 * 256 + 0x20 + 1},
        // The farthest copy of factor 4, longer than its distance of 1 under factor 1.
        {bytes_of({0xF0, 0xFF}), 4, 3, 4096},
        {bytes_of({0x7F, 0xFF, 0x00}), 1, 127 + 255 + 3, 1},
        // DLE 0 is DLE itself.
        {bytes_of({0x00}), 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("factor " + std::to_string(c.factor) + " distance " + std::to_string(c.distance));
        std::string want = prefix;
        if (c.length == 0) want.push_back(static_cast<char>(144));
        for (size_t k = 0; k < c.length; ++k) want.push_back(want[want.size() - c.distance]);
        Decoded d = decode(open_zip_reduce, reduce_stream(prefix + "\x90" + c.reference), want.size(), c.factor);
        EXPECT_EQ(d.step, Step::end) << d.error;
        EXPECT_EQ(d.out, want);
    }
}

// One byte and a thousand copies of 273 bytes from one back: several pieces.
TEST(ZipReduce, LongOutputSpansPieces) {
    std::string first_stage = "a";
    for (int k = 0; k < 1000; ++k) first_stage += bytes_of({0x90, 0x0F, 0xFF, 0x00});
    Decoded d = decode(open_zip_reduce, reduce_stream(first_stage), 1 + 273 * 1000, 4);
    EXPECT_EQ(d.step, Step::end) << d.error;
    EXPECT_EQ(d.out, std::string(1 + 273 * 1000, 'a'));
}

TEST(ZipReduce, DamagedFollowerSets) {
    BitWriter too_many;  // the set of byte 255 claims 33 followers
    too_many.put(33, 6);
    BitWriter bad_index;  // byte 0's set (the last, read first) holds 3: an index of 3 is none
    for (int j = 255; j > 0; --j) bad_index.put(0, 6);
    bad_index.put(3, 6);
    for (int f = 0; f < 3; ++f) bad_index.put('x', 8);
    bad_index.put(0, 1);
    bad_index.put(3, 2);
    BitWriter cut;
    for (int j = 0; j < 100; ++j) cut.put(0, 6);
    struct Case {
        const char* what;
        std::string packed;
        unsigned factor;
        bool opens;
        const char* error;
    };
    const Case cases[] = {
        {"33 followers", too_many.finish() + std::string(300, '\0'), 4, false, "bad follower set"},
        {"an index past the set", bad_index.finish() + std::string(4, '\0'), 4, true, "bad follower index"},
        {"sets cut short", cut.finish(), 4, false, "packed data ends early"},
        {"factor 0", reduce_stream("abc"), 0, false, "bad reduce factor"},
        {"factor 5", reduce_stream("abc"), 5, false, "bad reduce factor"},
        {"bytes end before the size", reduce_stream("abc"), 1, true, "packed data ends early"},
    };
    for (const Case& c : cases) {
        Decoded d = decode(open_zip_reduce, c.packed, 10, c.factor);
        EXPECT_EQ(d.opened, c.opens) << c.what;
        EXPECT_TRUE(failed(d)) << c.what;
        EXPECT_EQ(d.error, c.error) << c.what;
    }
}

// ---------- implode, token by token ----------

// A tree of 64 codes of 6 bits: symbol s has code 63 - s (the longest codes count up from
// zero, the last symbol first).
void put_flat_tree(BitWriter& w) {
    w.put(3, 8);
    for (int r = 0; r < 4; ++r) w.put(0xF5, 8);
}

TEST(ZipImplode, LongOutputSpansPieces) {
    BitWriter w;
    put_flat_tree(w);  // lengths
    put_flat_tree(w);  // distances
    w.put(1, 1);
    w.put('a', 8);
    for (int k = 0; k < 700; ++k) {
        w.put(0, 1);
        w.put(0, 6);           // distance 1: low bits 0 ...
        w.put_code(63, 6);     // ... high bits 0
        w.put_code(0, 6);      // length symbol 63: 2 + 63 and a byte more
        w.put(255, 8);
    }
    Decoded d = decode(open_zip_implode, w.finish(), 1 + 320 * 700, 0);
    EXPECT_EQ(d.step, Step::end) << d.error;
    EXPECT_EQ(d.out, std::string(1 + 320 * 700, 'a'));
}

TEST(ZipImplode, DamagedTreesAndCodes) {
    auto tree = [](std::initializer_list<int> runs) {
        BitWriter w;
        w.put(static_cast<uint32_t>(runs.size() - 1), 8);
        for (int r : runs) w.put(static_cast<uint32_t>(r), 8);
        return w.finish();
    };
    const std::string flat = tree({0xF5, 0xF5, 0xF5, 0xF5});
    // 32 codes of 6 bits and 32 of 7 leave the 6-bit codes 110000-111111 unused.
    BitWriter unused;
    unused.put(0, 1);
    unused.put(0, 6);
    unused.put_code(0x3F, 6);
    struct Case {
        const char* what;
        std::string packed;
        bool opens;
        const char* error;
    };
    const Case cases[] = {
        {"48 lengths of 64", tree({0xF5, 0xF5, 0xF5}) + flat, false, "bad tree"},
        {"80 lengths of 64", tree({0xF5, 0xF5, 0xF5, 0xF5, 0xF5}) + flat, false, "bad tree"},
        {"64 codes of 5 bits", tree({0xF4, 0xF4, 0xF4, 0xF4}) + flat, false, "bad tree"},
        {"trees cut short", flat.substr(0, 3), false, "packed data ends early"},
        {"a bit pattern no code has", flat + tree({0xF5, 0xF5, 0xF6, 0xF6}) + unused.finish() + std::string(4, '\0'),
         true, "bad code"},
        {"tokens end before the size", flat + flat + std::string(1, '\x03'), true, "packed data ends early"},
    };
    for (const Case& c : cases) {
        Decoded d = decode(open_zip_implode, c.packed, 10, 0);
        EXPECT_EQ(d.opened, c.opens) << c.what;
        EXPECT_TRUE(failed(d)) << c.what;
        EXPECT_EQ(d.error, c.error) << c.what;
    }
}

// ---------- what every decoder is told ----------

TEST(ZipLegacy, EmptyMembersAndUnknownSizes) {
    for (OpenDecoder open : {open_zip_shrink, open_zip_reduce, open_zip_implode}) {
        Decoded d = decode(open, "", 0, 1);
        EXPECT_EQ(d.step, Step::end) << d.error;
        EXPECT_TRUE(d.out.empty());
        d = decode(open, reduce_stream("abc"), 3, 1, false);
        EXPECT_FALSE(d.opened);
        EXPECT_EQ(d.error, "decoded size unknown");
    }
}

}  // namespace

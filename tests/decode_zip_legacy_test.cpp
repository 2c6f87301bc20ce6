#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/zip_legacy.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/test_support.h"

namespace {

using namespace delvix::decode;

struct Decoded {
    Step last = Step::failed;
    bool opened = false;
    std::string out;
    std::string error;
};

// Runs a decoder to its end, checking the piece contract on the way.
Decoded decode(OpenDecoder open, std::string_view packed, uint64_t size, unsigned variant, bool size_known = true) {
    Decoded d;
    PackedInput in;
    open_packed_memory(in, packed);
    MethodParams p;
    p.size = size;
    p.size_known = size_known;
    p.variant = variant;
    MethodDecoder dec;
    d.opened = open(dec, in, p, d.error);
    if (!d.opened) return d;
    Piece piece;
    while ((d.last = decoder_next(dec, piece, d.error)) == Step::more) {
        EXPECT_GE(piece.size, 1u);
        EXPECT_LE(piece.size, OUTPUT_PIECE);
        d.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
        if (d.out.size() > size) break;
    }
    close_decoder(dec);
    return d;
}

bool failed(const Decoded& d) { return !d.opened || d.last == Step::failed; }

struct Fixture {
    std::string name;
    std::string bytes;
    fv::ArchiveContents contents;
};

Fixture fixture(const std::string& name) {
    Fixture f{name, test_support::read_file(std::string(TESTS_DIR) + "/fixtures/decode/" + name), {}};
    f.contents = fv::read_archive(f.bytes);
    return f;
}

std::string_view packed_of(const Fixture& f, const fv::Member& m) {
    return std::string_view(f.bytes).substr(m.data_offset, m.packed);
}

// The decoder of a member and what it is told, from the member's ZIP method and flags.
Decoded decode_member(std::string_view packed, const fv::Member& m, uint64_t size) {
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
        for (const fv::Member& m : f.contents.members) {
            SCOPED_TRACE(name + " " + m.name);
            Decoded d = decode_member(packed_of(f, m), m, m.size);
            EXPECT_EQ(d.last, Step::end) << d.error;
            EXPECT_EQ(d.out.size(), m.size);
            EXPECT_EQ(fv::crc32_ieee(d.out), m.crc);
            // A smaller stated size stops the stream there.
            Decoded half = decode_member(packed_of(f, m), m, m.size / 2);
            EXPECT_EQ(half.last, Step::end) << half.error;
            EXPECT_EQ(half.out, d.out.substr(0, m.size / 2));
        }
    }
}

TEST(ZipLegacy, TheThreeRealExamplesHoldTheSameBytes) {
    std::vector<std::string> outs;
    for (const char* name : {"example-s.zip", "example-r.zip", "example-i.zip"}) {
        Fixture f = fixture(name);
        const fv::Member& m = f.contents.members.at(0);
        outs.push_back(decode_member(packed_of(f, m), m, m.size).out);
    }
    EXPECT_EQ(outs[0].size(), 2048u);
    EXPECT_EQ(fv::crc32_ieee(outs[0]), 0x8314DDD9u);
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(outs[2], outs[0]);
}

// Cut or flipped packed data must fail or give other bytes than the member's; never more
// than the stated size (and the sanitizer build sees that nothing reads or writes astray).
TEST(ZipLegacy, DamagedMembersFailOrDiffer) {
    enum Kind { cut, flip };
    struct Damage {
        Kind kind;
        double where;  // as a share of the packed size
        int bit;
    };
    const Damage damages[] = {
        {cut, 0.0, 0}, {cut, 0.0, 1}, {cut, 0.5, 0}, {cut, 1.0, -1},
        {flip, 0.0, 0}, {flip, 0.0, 7}, {flip, 0.3, 2}, {flip, 0.5, 5}, {flip, 0.9, 1},
    };
    for (const auto& [name, count] : FIXTURES) {
        Fixture f = fixture(name);
        for (const fv::Member& m : f.contents.members) {
            const std::string good = decode_member(packed_of(f, m), m, m.size).out;
            for (const Damage& dmg : damages) {
                std::string packed(packed_of(f, m));
                size_t at = std::min(packed.size() - 1, static_cast<size_t>(dmg.where * packed.size()));
                if (dmg.kind == cut)
                    packed.resize(dmg.where == 1.0 ? packed.size() - 1 : at + static_cast<size_t>(dmg.bit));
                else
                    packed[at] = static_cast<char>(packed[at] ^ (1 << dmg.bit));
                SCOPED_TRACE(name + " " + m.name + (dmg.kind == cut ? " cut to " : " flip at ") +
                             std::to_string(dmg.kind == cut ? packed.size() : at));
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
        for (const fv::Member& m : f.contents.members) {
            for (size_t bit = 0; bit < m.packed * 8; bit += step) {
                std::string packed(packed_of(f, m));
                packed[bit / 8] = static_cast<char>(packed[bit / 8] ^ (1 << bit % 8));
                Decoded d = decode_member(packed, m, m.size);
                ASSERT_LE(d.out.size(), m.size) << name << " " << m.name << " bit " << bit;
            }
        }
    }
}

}  // namespace

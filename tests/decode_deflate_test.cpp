// Plain deflate (ZIP method 8): the streamed path that takes large members must give the
// same bytes and the same verdict as the one-call path, and the verdict zlib gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "decode/library_methods.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/decode_outcome.h"
#include "tests/test_support.h"

namespace {

using delvix::decode::MethodDecoder;
using delvix::decode::MethodParams;
using delvix::decode::OpenDecoder;
using delvix::decode::OUTPUT_PIECE;
using delvix::decode::PackedInput;
using delvix::decode::Piece;
using delvix::decode::Step;

std::string fixture_path(const std::string& name) { return std::string(TESTS_DIR) + "/fixtures/decode/" + name; }

using test_support::Outcome;
using test_support::check_member;

// zlib's verdict, the one large members had before: raw inflate to the stream's end
// (what follows it is ignored), then the same size and CRC check.
Outcome zlib_verdict(const std::string& packed, uint64_t size, uint32_t crc) {
    Outcome o;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string out(size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    o.passed = r == Z_STREAM_END && out.size() == size && delvix::lister::crc32_ieee(out) == crc;
    o.out = out;
    return o;
}

struct Stream {
    std::string name;
    std::string packed;
    uint64_t size;
    uint32_t crc;
};

// The deflated members of archives made by zip and 7z (stored, fixed and dynamic blocks,
// matches reaching back 32 KiB), and zlib's streams at the levels and strategies that make
// the other block kinds.
std::vector<Stream> streams() {
    std::vector<Stream> out;
    for (const char* archive : {"deflate_plain.zip", "deflate_7z.zip"}) {
        const std::string bytes = test_support::read_file(fixture_path(archive));
        for (const delvix::lister::Member& m : delvix::lister::read_archive(bytes).members)
            if (m.method_id == 8) out.push_back({m.name, bytes.substr(m.data_offset, m.packed), m.size, m.crc});
    }
    EXPECT_EQ(out.size(), 3u);
    std::string text;
    uint64_t state = 11;
    while (text.size() < 200000) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += "line " + std::to_string((state >> 33) % 3000) + ((state >> 40) % 5 ? " " : "\n");
    }
    for (int strategy : {Z_FIXED, Z_HUFFMAN_ONLY, Z_DEFAULT_STRATEGY}) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, strategy == Z_DEFAULT_STRATEGY ? 0 : 6, Z_DEFLATED, -15, 9, strategy), Z_OK);
        std::string packed(deflateBound(&z, text.size()), '\0');
        z.next_in = reinterpret_cast<Bytef*>(text.data());
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        packed.resize(z.total_out);
        deflateEnd(&z);
        out.push_back({"zlib strategy " + std::to_string(strategy), packed, text.size(), delvix::lister::crc32_ieee(text)});
    }
    return out;
}

TEST(Deflate, StreamedAndOneCallPathsGiveTheArchiversBytes) {
    for (const char* archive : {"deflate_plain.zip", "deflate_7z.zip"}) {
        const std::string bytes = test_support::read_file(fixture_path(archive));
        for (const delvix::lister::Member& m : delvix::lister::read_archive(bytes).members) {
            if (m.method_id != 8) continue;
            SCOPED_TRACE(std::string(archive) + " " + m.name);
            const test_support::RunResult extracted =
                test_support::run_capture({"/usr/bin/7z", "e", "-so", fixture_path(archive), m.name}, "/");
            ASSERT_EQ(extracted.status, 0);
            // From the file with pread, in blocks, and from memory.
            const int fd = open(fixture_path(archive).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            PackedInput in;
            delvix::decode::open_packed_file(in, fd, m.data_offset, m.packed);
            const Outcome streamed = check_member(delvix::decode::open_deflate_streamed, in, m.size, m.crc);
            close(fd);
            const std::string packed = bytes.substr(m.data_offset, m.packed);
            const Outcome whole = check_member(delvix::decode::open_deflate, packed, m.size, m.crc);
            EXPECT_TRUE(streamed.passed) << streamed.error;
            EXPECT_TRUE(whole.passed) << whole.error;
            EXPECT_TRUE(streamed.out == extracted.out);
            EXPECT_TRUE(whole.out == extracted.out);
        }
    }
}

// One table of damage for every stream: how the member must end, whichever path takes it.
TEST(Deflate, DamagedStreamsEndAsBefore) {
    for (const Stream& s : streams()) {
        const std::string& p = s.packed;
        struct Case {
            const char* what;
            std::string packed;
            uint64_t size;
            bool passes;
            bool zlib_passes;  // zlib stops at the final block and never looks past it
        };
        const Case cases[] = {
            {"intact", p, s.size, true, true},
            {"trailing garbage", p + "garbage after the final block", s.size, false, true},
            {"empty", "", s.size, false, false},
            {"cut after a byte", p.substr(0, 1), s.size, false, false},
            {"cut in the middle", p.substr(0, p.size() / 2), s.size, false, false},
            {"cut by one byte", p.substr(0, p.size() - 1), s.size, false, false},
            {"header size one less", p, s.size - 1, false, false},
            {"header size one more", p, s.size + 1, false, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(s.name + ": " + c.what);
            const Outcome streamed = check_member(delvix::decode::open_deflate_streamed, c.packed, c.size, s.crc);
            const Outcome whole = check_member(delvix::decode::open_deflate, c.packed, c.size, s.crc);
            EXPECT_TRUE(streamed.ended && whole.ended);
            EXPECT_EQ(streamed.passed, c.passes) << streamed.error;
            EXPECT_EQ(whole.passed, c.passes) << whole.error;
            EXPECT_EQ(zlib_verdict(c.packed, c.size, s.crc).passed, c.zlib_passes);
        }
    }
}

// Bits flipped over each stream, most in its first bytes where the block header and code
// lengths are: the streamed path passes whatever zlib passed, with the same bytes, and
// passes nothing but the member's own bytes; it always ends. (ISA-L does not refuse a code
// table with more codes than bits for them when the codes the data uses are whole: such a
// stream still gives the member's exact bytes, and passes where zlib refused it.)
TEST(Deflate, FlippedBitsPassOnlyWithTheMembersBytes) {
    for (const Stream& s : streams()) {
        const std::string original = zlib_verdict(s.packed, s.size, s.crc).out;
        const size_t bits = s.packed.size() * 8;
        std::vector<size_t> flips;
        for (size_t bit = 0; bit < std::min<size_t>(bits, 900); bit += 3) flips.push_back(bit);
        for (size_t k = 0; k < 150; ++k) flips.push_back((k * 7919 * 8 + k % 8) % bits);
        for (size_t bit : flips) {
            std::string damaged = s.packed;
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            const Outcome streamed = check_member(delvix::decode::open_deflate_streamed, damaged, s.size, s.crc);
            const Outcome zlib = zlib_verdict(damaged, s.size, s.crc);
            ASSERT_TRUE(streamed.ended) << s.name << " bit " << bit;
            if (zlib.passed) {
                EXPECT_TRUE(streamed.passed) << s.name << " bit " << bit << ": " << streamed.error;
            }
            if (streamed.passed) {
                EXPECT_TRUE(streamed.out == original) << s.name << " bit " << bit;
            }
        }
    }
}

}  // namespace

// The bzip2 decoder (ZIP method 12) against archives made by zip and 7z, against 7z's
// output, and against libbz2's verdict on damaged copies of the same streams.
#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
using delvix::decode::OUTPUT_PIECE;
using delvix::decode::PackedInput;
using delvix::decode::Piece;
using delvix::decode::Step;

std::string fixture_path(const std::string& name) { return std::string(TESTS_DIR) + "/fixtures/decode/" + name; }

using test_support::Outcome;

Outcome check_member(PackedInput& in, uint64_t size, uint32_t crc) {
    return test_support::check_member(delvix::decode::open_bzip2, in, size, crc);
}

Outcome check_member(std::string_view packed, uint64_t size, uint32_t crc) {
    return test_support::check_member(delvix::decode::open_bzip2, packed, size, crc);
}

// libbz2's verdict on the same bytes: its first stream, then the same size and CRC check.
Outcome libbz2_verdict(const std::string& packed, uint64_t size, uint32_t crc) {
    Outcome o;
    std::string out(size + 1, '\0');
    unsigned int out_size = static_cast<unsigned int>(out.size());
    const int r = BZ2_bzBuffToBuffDecompress(out.data(), &out_size, const_cast<char*>(packed.data()),
                                             static_cast<unsigned int>(packed.size()), 0, 0);
    out.resize(r == BZ_OK ? out_size : 0);
    o.passed = r == BZ_OK && out.size() == size && delvix::lister::crc32_ieee(out) == crc;
    o.out = out;
    return o;
}

std::string bzip2_stream(const std::string& data, int level) {
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), level, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

struct FixtureMember {
    delvix::lister::Member member;
    std::string packed;
};

FixtureMember fixture_member(const std::string& archive, const std::string& name) {
    const std::string bytes = test_support::read_file(fixture_path(archive));
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    for (const delvix::lister::Member& m : contents.members)
        if (m.name == name) return {m, bytes.substr(m.data_offset, m.packed)};
    ADD_FAILURE() << archive << " has no " << name;
    return {};
}

struct ArchiveRow {
    const char* archive;
    const char* member;
    uint64_t size;
};

// What make-fixtures.sh packed: 100,000-byte blocks, text over four of them, long runs of
// one byte and a member of one line (7z stores the empty member).
constexpr ArchiveRow ARCHIVES[] = {
    {"bzip2_7z.zip", "text.txt", 327680},
    {"bzip2_zip.zip", "run.txt", 170074},
    {"bzip2_zip.zip", "small.txt", 72},
};

TEST(Bzip2, ArchivesDecodeAsSevenZipExtractsThem) {
    for (const ArchiveRow& row : ARCHIVES) {
        SCOPED_TRACE(std::string(row.archive) + " " + row.member);
        const FixtureMember f = fixture_member(row.archive, row.member);
        ASSERT_EQ(f.member.method_id, 12u);
        ASSERT_EQ(f.member.size, row.size);
        // From the archive file with pread, in blocks, as the search reads members.
        const int fd = open(fixture_path(row.archive).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        PackedInput in;
        delvix::decode::open_packed_file(in, fd, f.member.data_offset, f.member.packed);
        const Outcome o = check_member(in, f.member.size, f.member.crc);
        close(fd);
        EXPECT_TRUE(o.passed) << o.error;
        const test_support::RunResult extracted =
            test_support::run_capture({"/usr/bin/7z", "e", "-so", fixture_path(row.archive), row.member}, "/");
        EXPECT_EQ(extracted.status, 0);
        EXPECT_TRUE(o.out == extracted.out);
    }
}

// Streams packed here by libbz2 at every block size, over what stresses each stage: text,
// one byte repeated (the run symbols and the run-length step at its longest), all 256
// byte values, repeated strings, blocks whose length is odd and even.
TEST(Bzip2, StreamsOfEveryBlockSizeDecodeAsPacked) {
    std::string text;
    uint64_t state = 5;
    while (text.size() < 250000) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += "word" + std::to_string((state >> 33) % 5000) + ((state >> 40) % 7 ? " " : "\n");
    }
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    // Blocks that are one string repeated (its half, or a short word), where the text's
    // rows form cycles shorter than the block.
    std::string twice = text.substr(0, 3001);
    twice += twice;
    std::string words;
    while (words.size() < 350000) words += "seven. ";
    const std::vector<std::string> inputs = {text, std::string(300000, 'a'), bytes, twice, words, "", "x", "xy", "aaaa",
                                             "aaaaa", std::string(255, 'b') + "c"};
    for (int level : {1, 5, 9})
        for (const std::string& data : inputs) {
            const Outcome o = check_member(bzip2_stream(data, level), data.size(), delvix::lister::crc32_ieee(data));
            EXPECT_TRUE(o.passed) << "level " << level << ", " << data.size() << " bytes: " << o.error;
        }
}

// One table of damage: what is done to a real stream, and how the member must end.
TEST(Bzip2, DamagedStreamsFailAndIntactOnesWithExtrasPass) {
    const FixtureMember text = fixture_member("bzip2_7z.zip", "text.txt");
    const std::string& p = text.packed;
    const uint64_t size = text.member.size;
    const uint32_t crc = text.member.crc;
    const std::string second = bzip2_stream("and a second stream\n", 9);
    const std::string both = check_member(p, size, crc).out + "and a second stream\n";
    auto flip = [](std::string s, size_t bit) {
        s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
        return s;
    };
    struct Case {
        const char* what;
        std::string packed;
        uint64_t size;
        uint32_t crc;
        bool passes;
        const char* error;  // when it fails; null: any reason
    };
    const Case cases[] = {
        {"intact", p, size, crc, true, ""},
        {"trailing garbage", p + "garbage after the stream", size, crc, true, ""},
        {"a second stream after a whole member", p + second, size, crc, true, ""},
        {"two streams, one member", p + second, both.size(), delvix::lister::crc32_ieee(both), true, ""},
        {"empty", "", size, crc, false, "packed data ends early"},
        {"cut in the header", p.substr(0, 3), size, crc, false, "packed data ends early"},
        {"cut in the first block", p.substr(0, 200), size, crc, false, "packed data ends early"},
        {"cut in the middle", p.substr(0, p.size() / 2), size, crc, false, "packed data ends early"},
        {"cut before the stream's CRC", p.substr(0, p.size() - 5), size, crc, false, "packed data ends early"},
        {"cut by one byte", p.substr(0, p.size() - 1), size, crc, false, "packed data ends early"},
        {"not a bzip2 stream", "BZx9" + p.substr(4), size, crc, false, "bad bzip2 data"},
        {"block size 0", "BZh0" + p.substr(4), size, crc, false, "bad bzip2 data"},
        {"block magic", flip(p, 4 * 8 + 3), size, crc, false, "bad bzip2 data"},
        {"block CRC", flip(p, 10 * 8 + 5), size, crc, false, "bad bzip2 data"},
        {"randomised", flip(p, 14 * 8), size, crc, false, "randomised bzip2 blocks are not decoded"},
        {"origin pointer", flip(p, 14 * 8 + 1), size, crc, false, "bad bzip2 data"},
        {"the stream's CRC", flip(p, (p.size() - 2) * 8 + 2), size, crc, false, "bad bzip2 data"},
        {"header size one less", p, size - 1, crc, false, "longer than its header says"},
        {"header size one more", p, size + 1, crc, false, "shorter than its header says"},
        {"header CRC", p, size, crc ^ 1, false, "CRC"},
    };
    for (const Case& c : cases) {
        const Outcome o = check_member(c.packed, c.size, c.crc);
        EXPECT_TRUE(o.ended) << c.what;
        EXPECT_EQ(o.passed, c.passes) << c.what << ": " << o.error;
        if (!c.passes && c.error) {
            EXPECT_EQ(o.error, c.error) << c.what;
        }
    }
}

// Bits flipped all over real streams: the decoder passes a member exactly when libbz2 does,
// with the same bytes, and always ends; a block marked randomised is refused.
TEST(Bzip2, FlippedBitsPassOnlyWhereLibbz2Passes) {
    for (const ArchiveRow& row : ARCHIVES) {
        const FixtureMember f = fixture_member(row.archive, row.member);
        const size_t bits = f.packed.size() * 8;
        std::vector<size_t> flips;
        for (size_t bit = 0; bit < std::min<size_t>(bits, 1200); bit += 7) flips.push_back(bit);  // the tables
        for (size_t k = 0; k < 150; ++k) flips.push_back((k * 104729 + 13) % bits);
        for (size_t bit : flips) {
            std::string damaged = f.packed;
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            const Outcome mine = check_member(damaged, f.member.size, f.member.crc);
            const Outcome theirs = libbz2_verdict(damaged, f.member.size, f.member.crc);
            ASSERT_TRUE(mine.ended) << row.member << " bit " << bit;
            // libbz2 undoes the randomising, which changes nothing in the first 618 bytes.
            if (mine.error == "randomised bzip2 blocks are not decoded") continue;
            EXPECT_EQ(mine.passed, theirs.passed) << row.member << " bit " << bit << ": " << mine.error;
            if (mine.passed && theirs.passed) {
                EXPECT_TRUE(mine.out == theirs.out) << row.member << " bit " << bit;
            }
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/member_reader.h"
#include "lister/archive_listing.h"
#include "tests/test_support.h"

namespace {

using delvix::decode::MemberReader;
using delvix::decode::Piece;

struct Outcome {
    std::string out;
    std::string failure;
};

Outcome read_whole_member(std::string_view archive, delvix::lister::ArchiveFormat format, const delvix::lister::Member& member) {
    Outcome o;
    MemberReader reader;
    delvix::decode::open_member_in_memory(reader, archive, format, member);
    Piece piece;
    while (delvix::decode::read_member(reader, piece)) o.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    delvix::decode::close_member(reader);
    o.failure = reader.failure;
    return o;
}

// lzma_eos.zip: three LZMA members made by 7-Zip (decode/make-fixtures.sh), one.txt and three.txt without the end
// marker (general purpose bit 1 clear: the header's size ends the stream), two.txt with it.
std::string lzma_fixture() { return test_support::read_file(std::string(TESTS_DIR) + "/fixtures/decode/lzma_eos.zip"); }

// Sets the LZMA record at the start of every member's packed data: the encoder version and
// the dictionary size (lc, lp and pb stay).
std::string with_lzma_record(std::string bytes, const delvix::lister::ArchiveContents& contents, uint8_t major, uint8_t minor,
                             uint32_t dictionary) {
    for (const delvix::lister::Member& m : contents.members) {
        const size_t at = static_cast<size_t>(m.data_offset);
        bytes[at] = static_cast<char>(major);
        bytes[at + 1] = static_cast<char>(minor);
        for (int i = 0; i < 4; ++i) bytes[at + 5 + i] = static_cast<char>(dictionary >> (8 * i));
    }
    return bytes;
}

// Each member is decoded after the others in one process, as a run decodes them, with the
// dictionary sizes and encoder versions that real writers put in the record: nothing of one
// decoder's options may come from memory an earlier one left behind.
TEST(ZipLzma, MembersWithAndWithoutEndMarkerDecodeOneAfterAnother) {
    const std::string original = lzma_fixture();
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(original);
    ASSERT_EQ(contents.members.size(), 3u);
    struct Record {
        uint8_t major, minor;
        uint32_t dictionary;
    };
    const Record records[] = {{0x09, 0x14, 16u << 20}, {0x04, 0x3D, 64u << 20}, {0x10, 0x02, 1u << 20}};
    for (int round = 0; round < 2; ++round) {
        for (const Record& r : records) {
            const std::string bytes = with_lzma_record(original, contents, r.major, r.minor, r.dictionary);
            for (const delvix::lister::Member& m : contents.members) {
                Outcome o = read_whole_member(bytes, contents.format, m);
                EXPECT_EQ(o.failure, "") << m.name << ", dictionary " << r.dictionary;
                EXPECT_EQ(o.out.size(), m.size) << m.name;
            }
        }
    }
}

TEST(ZipLzma, DamagedMembersFail) {
    const std::string original = lzma_fixture();
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(original);
    ASSERT_EQ(contents.members.size(), 3u);
    delvix::lister::Member no_marker_member, marker_member;
    for (const delvix::lister::Member& m : contents.members) (m.flags & 2 ? marker_member : no_marker_member) = m;
    ASSERT_TRUE(marker_member.flags & 2);
    ASSERT_FALSE(no_marker_member.name.empty());
    const delvix::lister::Member* no_marker = &no_marker_member;
    const delvix::lister::Member* marker = &marker_member;
    struct Case {
        const char* what;
        const delvix::lister::Member* member;
        size_t at;            // offset in the packed data of the byte changed, or SIZE_MAX
        bool set;             // the byte becomes value; else it is xor-ed with it
        uint8_t value;
        int64_t size_change;  // added to the header's size
        int64_t packed_change;
        const char* failure;  // the reason, or "" for any
    };
    const Case cases[] = {
        {"properties size not 5", no_marker, 2, true, 6, 0, 0, "bad lzma properties"},
        {"lc/lp/pb past the last", no_marker, 4, true, 225, 0, 0, "bad lzma properties"},
        {"lc + lp over 4", no_marker, 4, true, (2 * 5 + 1) * 9 + 4, 0, 0, "bad lzma properties"},
        {"dictionary of 1 GiB", no_marker, 8, false, 0x40, 0, 0, "dictionary too large"},
        {"a flipped byte", no_marker, 4000, false, 0x55, 0, 0, ""},
        {"a flipped byte, end marker", marker, 9000, false, 0x55, 0, 0, ""},
        {"cut short by 2000 bytes", no_marker, SIZE_MAX, false, 0, 0, -2000, ""},
        {"cut before the end marker", marker, SIZE_MAX, false, 0, 0, -3, ""},
        {"header one byte short", no_marker, SIZE_MAX, false, 0, -1, 0, ""},
        {"header one byte long", no_marker, SIZE_MAX, false, 0, 1, 0, ""},
        {"header one byte short, end marker", marker, SIZE_MAX, false, 0, -1, 0, ""},
        {"header one byte long, end marker", marker, SIZE_MAX, false, 0, 1, 0, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = original;
        delvix::lister::Member m = *c.member;
        if (c.at != SIZE_MAX) {
            char& b = bytes[static_cast<size_t>(m.data_offset) + c.at];
            b = static_cast<char>(c.set ? c.value : b ^ c.value);
        }
        m.size = static_cast<uint64_t>(static_cast<int64_t>(m.size) + c.size_change);
        m.packed = static_cast<uint64_t>(static_cast<int64_t>(m.packed) + c.packed_change);
        Outcome o = read_whole_member(bytes, contents.format, m);
        EXPECT_NE(o.failure, "") << c.what;
        if (*c.failure) {
            EXPECT_EQ(o.failure, c.failure) << c.what;
        }
    }
}

}  // namespace

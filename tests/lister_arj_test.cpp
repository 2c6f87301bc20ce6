/*
 * Tests how ARJ archives are listed, first on real fixtures, then on copies of nested.arj altered
 * in memory. local_headers walks the intact archive, and its offsets stay right for the copies
 * because the edits keep lengths and the cuts only take bytes off the end. patch_basic makes the
 * header CRC right again after an edit, so the reader gets as far as the changed field itself.
 * Edits made without it show what a failed check does. The results are judged by the member list,
 * the format and the complete flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/lister_test_support.h"

namespace {

using delvix::lister::ArchiveFormat;
using lister_test::Expected;
using lister_test::fixture;
using lister_test::paths;

// Basic-header fields, counted from the byte after the basic header size.
constexpr size_t BASIC = 4;
constexpr size_t METHOD = 5;
constexpr size_t PACKED = 12;
constexpr size_t SIZE = 16;

// Offsets of the local headers (main header and end marker left out).
std::vector<size_t> local_headers(const std::string& arj) {
    std::vector<size_t> out;
    size_t pos = 0;
    // The main header comes first and has no packed data behind it, so it is walked over but not
    // returned.
    bool main = true;
    while (delvix::lister::fits(arj, pos, 4) && out.size() < 100) {
        size_t basic = delvix::lister::le16(arj, pos + 2);
        if (basic == 0) break;
        // Skips id, size, basic header and its CRC. With a basic size of 30 at pos 0, at becomes
        // 38, where the first extended size is read; a 0 there ends the chain, and what follows
        // the header starts at 40.
        size_t at = pos + BASIC + basic + 4;
        while (size_t ext = delvix::lister::le16(arj, at)) at += 2 + ext + 4;
        at += 2;
        if (!main) out.push_back(pos);
        at += main ? 0 : delvix::lister::le32(arj, pos + BASIC + PACKED);
        main = false;
        pos = at;
    }
    return out;
}

// Changes bytes of the basic header at pos and makes its CRC right again.
void patch_basic(std::string& arj, size_t pos, size_t field, const std::string& bytes) {
    // The new bytes replace as many old ones, so no offset moves. They must lie inside the basic
    // header, the range the CRC below is taken over.
    arj.replace(pos + BASIC + field, bytes.size(), bytes);
    size_t basic = delvix::lister::le16(arj, pos + 2);
    uint32_t crc = delvix::lister::crc32_ieee(std::string_view(arj).substr(pos + BASIC, basic));
    for (int i = 0; i < 4; ++i) arj[pos + BASIC + basic + i] = char((crc >> (8 * i)) & 0xFF);
}

// Names, sizes and CRCs as lsar -j and arj v report them.
const Expected REAL_ARCHIVES[] = {
    {"nested.arj", "hello.txt", 41, 0x155FF7DE, "stored", false},
    {"nested.arj", "fox.txt", 2200, 0xEF015DB8, "arj1", false},
    {"nested.arj", "with space.txt", 23, 0x8518EC53, "stored", false},
    {"nested.arj", "sub/inner.txt", 14, 0x5455BEFC, "stored", false},
    {"nested.arj", "a/b/c.txt", 21, 0x927D26EF, "stored", false},
    {"nested.arj", "-dash.txt", 10, 0xF07CBF99, "stored", false},
    {"m0.arj", "fox.txt", 2200, 0xEF015DB8, "stored", false},
    {"m2.arj", "fox.txt", 2200, 0xEF015DB8, "arj2", false},
    {"m3.arj", "fox.txt", 2200, 0xEF015DB8, "arj3", false},
    {"m4.arj", "fox.txt", 2200, 0xEF015DB8, "arj4", false},
    {"encrypted.arj", "hello.txt", 41, 0x155FF7DE, "arj1", true},
    {"dirs.arj", "sub/inner.txt", 14, 0x5455BEFC, "stored", false},
    {"dirs.arj", "a/b/c.txt", 21, 0x927D26EF, "stored", false},
};

TEST(ArjReader, RealArchivesGiveTheMembersTheToolsReport) {
    lister_test::check_real_archives(REAL_ARCHIVES, ArchiveFormat::arj, 32, [](const Expected& e, const delvix::lister::Member& m) {
        EXPECT_EQ(m.encrypted, e.encrypted);
        EXPECT_TRUE(m.decodable);
    });
}

TEST(ArjReader, PatchedHeadersWithTheirCrcMadeRight) {
    const std::string arj = fixture("nested.arj");
    std::vector<size_t> at = local_headers(arj);
    ASSERT_EQ(at.size(), 6u);

    std::string unknown_method = arj;
    patch_basic(unknown_method, at[0], METHOD, std::string(1, '\x07'));
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(unknown_method);
    ASSERT_EQ(c.members.size(), 6u);
    EXPECT_EQ(c.members[0].method_id, 7u);
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(c.members[0].method, "method7");
    EXPECT_FALSE(c.members[0].decodable);

    std::string huge = arj;
    // The unpacked size plays no part in finding the next header, so even the largest 32-bit value
    // leaves the listing complete.
    patch_basic(huge, at[0], SIZE, "\xFF\xFF\xFF\xFF");
    c = delvix::lister::read_archive(huge);
    ASSERT_EQ(c.members.size(), 6u);
    EXPECT_EQ(c.members[0].size, 4294967295u);
    EXPECT_TRUE(c.complete);

    // A '\' left by a DOS tool separates directories like '/'.
    std::string backslash = arj;
    size_t name = backslash.find("a/b/c.txt", at[4]);
    ASSERT_NE(name, std::string::npos);
    // name counts from the start of the archive; taking off the header's offset and BASIC gives
    // the field offset patch_basic expects. Both spellings are 9 bytes long.
    patch_basic(backslash, at[4], name - at[4] - BASIC, "a\\b\\c.txt");
    c = delvix::lister::read_archive(backslash);
    ASSERT_EQ(c.members.size(), 6u);
    EXPECT_EQ(c.members[4].directory, "a/b");
    EXPECT_EQ(c.members[4].name, "c.txt");

    std::string packed_past_end = arj;
    // The length is given because the bytes begin with NUL. Low byte first they make 0x7F000000.
    patch_basic(packed_past_end, at[2], PACKED, std::string("\x00\x00\x00\x7F", 4));
    c = delvix::lister::read_archive(packed_past_end);
    // Listed, to fail when it is decoded; nothing after it.
    EXPECT_EQ(paths(c), (std::vector<std::string>{"hello.txt", "fox.txt", "with space.txt"}));
    EXPECT_FALSE(c.complete);
}

TEST(ArjReader, DamageKeepsTheMembersBeforeIt) {
    const std::string arj = fixture("nested.arj");
    std::vector<size_t> at = local_headers(arj);
    std::vector<std::string> first_two = {"hello.txt", "fox.txt"};

    std::string crc_wrong = arj;
    // The stored CRC is left alone, so this one flipped bit makes the third header fail its check.
    crc_wrong[at[2] + BASIC + SIZE] ^= 1;
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(crc_wrong);
    EXPECT_EQ(paths(c), first_two);
    EXPECT_FALSE(c.complete);

    std::string oversized = arj;
    oversized[at[2] + 2] = '\x29';  // basic size 0x0A29: more than arj ever writes
    oversized[at[2] + 3] = '\x0A';
    c = delvix::lister::read_archive(oversized);
    EXPECT_EQ(paths(c), first_two);
    EXPECT_FALSE(c.complete);

    std::string no_end = arj.substr(0, arj.size() - 4);
    c = delvix::lister::read_archive(no_end);
    EXPECT_EQ(c.members.size(), 6u);
    EXPECT_FALSE(c.complete);

    std::string main_damaged = arj;
    // Damage in the main header leaves no format at all, where a damaged local header only ends
    // the list.
    main_damaged[BASIC + 8] ^= 1;
    c = delvix::lister::read_archive(main_damaged);
    EXPECT_EQ(c.format, ArchiveFormat::none);
}

TEST(ArjReader, EveryTruncationListsAPrefix) {
    std::string bytes = fixture("nested.arj");
    std::vector<std::string> all = paths(delvix::lister::read_archive(bytes));
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(std::string_view(bytes).substr(0, cut));
        EXPECT_FALSE(c.complete) << cut;
        std::vector<std::string> got = paths(c);
        // std::equal reads as many names from all as got holds, so a longer got has to stop the
        // test first.
        ASSERT_LE(got.size(), all.size()) << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << cut;
    }
}

}  // namespace

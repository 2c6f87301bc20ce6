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

constexpr size_t FIRST_ENTRY = 24;  // archive header field: where the chain starts
constexpr size_t NEXT = 6;          // entry field: the next entry
constexpr size_t DATA = 10;
constexpr size_t SIZE = 20;
constexpr size_t VARIABLE_LEN = 51;
constexpr size_t ENTRY_CRC = 54;
constexpr size_t ENTRY_LEN = 56;

void set32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Offsets of the entries of the chain, the terminating one last.
std::vector<uint32_t> chain(const std::string& zoo) {
    std::vector<uint32_t> out;
    uint32_t pos = delvix::lister::le32(zoo, FIRST_ENTRY);
    while (pos != 0 && out.size() < 100) {
        out.push_back(pos);
        pos = delvix::lister::le32(zoo, pos + NEXT);
    }
    return out;
}

// Sets a 32-bit field of the entry at pos and makes its CRC right again, so that only the
// field itself is wrong.
void patch_entry(std::string& zoo, uint32_t pos, size_t field, uint32_t value) {
    set32(zoo, pos + field, value);
    size_t len = ENTRY_LEN + delvix::lister::le16(zoo, pos + VARIABLE_LEN);
    std::string entry = zoo.substr(pos, len);
    entry[ENTRY_CRC] = entry[ENTRY_CRC + 1] = '\0';
    uint16_t crc = delvix::lister::crc16_arc(entry);
    zoo[pos + ENTRY_CRC] = char(crc & 0xFF);
    zoo[pos + ENTRY_CRC + 1] = char(crc >> 8);
}

// Names, sizes and CRCs as lsar -j reports them (ZooCRC16); lsar also lists the deleted
// nonl.txt of misc.zoo, which fv leaves out.
const Expected REAL_ARCHIVES[] = {
    {"nested.zoo", "hello.txt", 41, 0xEB06, "stored"},
    {"nested.zoo", "fox.txt", 2200, 0xC3D2, "lh5"},
    {"nested.zoo", "with space.txt", 23, 0xC2CF, "stored"},
    {"nested.zoo", "sub/inner.txt", 14, 0x1A47, "stored"},
    {"nested.zoo", "a/b/c.txt", 21, 0xF41E, "lzw"},
    {"misc.zoo", "hello.txt", 41, 0xEB06, "stored"},
    {"misc.zoo", "upper.txt", 23, 0x126D, "stored"},
};

TEST(ZooReader, RealArchivesGiveTheMembersTheToolsReport) {
    lister_test::check_real_archives(REAL_ARCHIVES, ArchiveFormat::zoo, 16, [](const Expected&, const delvix::lister::Member& m) {
        EXPECT_TRUE(m.decodable);
    });
}

TEST(ZooReader, ABrokenChainStopsTheWalk) {
    const std::string zoo = fixture("nested.zoo");
    std::vector<uint32_t> entries = chain(zoo);
    ASSERT_EQ(entries.size(), 6u);  // five members and the terminating entry
    std::vector<std::string> first_two = {"hello.txt", "fox.txt"};
    struct Case {
        const char* what;
        uint32_t next;
    };
    const Case cases[] = {
        {"points at itself", entries[1]},
        {"loops back to the first entry", entries[0]},
        {"points backwards into the archive header", 4},
        {"points past the end", static_cast<uint32_t>(zoo.size() + 100)},
        {"points into member data", entries[1] + 60},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string bytes = zoo;
        patch_entry(bytes, entries[1], NEXT, k.next);
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
        EXPECT_EQ(paths(c), first_two);
        EXPECT_FALSE(c.complete);
    }
}

TEST(ZooReader, DamageInEntriesAndHeader) {
    const std::string zoo = fixture("nested.zoo");
    std::vector<uint32_t> entries = chain(zoo);

    std::string bad_crc = zoo;
    bad_crc[entries[2] + 40] ^= 0x20;  // inside the short name
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bad_crc);
    EXPECT_EQ(paths(c), (std::vector<std::string>{"hello.txt", "fox.txt"}));
    EXPECT_FALSE(c.complete);

    std::string data_past_end = zoo;
    patch_entry(data_past_end, entries[1], DATA, 0xFFFFFF00);
    c = delvix::lister::read_archive(data_past_end);
    // Listed, to fail when it is decoded.
    EXPECT_EQ(paths(c), (std::vector<std::string>{"hello.txt", "fox.txt", "with space.txt", "sub/inner.txt", "a/b/c.txt"}));
    EXPECT_FALSE(c.complete);

    std::string huge = zoo;
    patch_entry(huge, entries[0], SIZE, 0xFFFFFFFF);
    c = delvix::lister::read_archive(huge);
    ASSERT_EQ(c.members.size(), 5u);
    EXPECT_EQ(c.members[0].size, 4294967295u);
    EXPECT_TRUE(c.complete);

    std::string inconsistent = zoo;
    inconsistent[28] ^= 1;  // the negated start no longer matches
    c = delvix::lister::read_archive(inconsistent);
    EXPECT_EQ(c.format, ArchiveFormat::none);
    EXPECT_FALSE(c.error.empty());
}

TEST(ZooReader, EveryTruncationListsAPrefix) {
    std::string bytes = fixture("nested.zoo");
    std::vector<std::string> all = paths(delvix::lister::read_archive(bytes));
    // The terminating entry needs only its fixed part to end the chain.
    size_t end_read = chain(bytes).back() + 51;
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(std::string_view(bytes).substr(0, cut));
        EXPECT_EQ(c.complete, cut >= end_read) << cut;
        std::vector<std::string> got = paths(c);
        ASSERT_LE(got.size(), all.size()) << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << cut;
    }
}

}  // namespace

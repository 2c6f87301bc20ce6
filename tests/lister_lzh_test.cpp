/*
 * Builds LZH archives byte by byte at header levels 0 to 3 and checks what read_archive makes of
 * them: paths, sizes, flags, and whether the listing is complete. The writers return a header with
 * its data and no end mark, so tests join several members into one archive and add a zero byte
 * where the listing must count as complete. Levels 2 and 3 take their extended headers as Ext
 * lists, while level 1 takes bytes already made by chain(). The damage tests patch fixed offsets
 * in these bytes, so a change to a writer's layout shifts what they hit. Fixture archives are
 * compared with the table of expected members.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lister/archive_listing.h"
#include "tests/lister_test_support.h"

namespace {

using delvix::lister::ArchiveFormat;
using lister_test::Expected;
using lister_test::fixture;
using lister_test::paths;
using lister_test::put16;
using lister_test::put32;
using lister_test::put64;

// Level 0 and 1 headers: length and checksum of the bytes from offset 2, name in the header.
std::string lzh_level01(int level, const std::string& method, const std::string& name, const std::string& data,
                        const std::string& ext = "") {
    // The body comes to 22 bytes plus the name at level 0, and three more at level 1. Its length
    // must fit the single byte written below, so a name can have at most 233 bytes at level 0 and
    // 230 at level 1.
    std::string body = method;
    put32(body, data.size() + ext.size());
    put32(body, data.size());
    put32(body, 0x2A2A1111);
    body += char(0x20);
    body += char(level);
    body += char(name.size());
    body += name;
    put16(body, 0x1234);
    if (level == 1) {
        body += 'M';
        put16(body, ext.size());  // the size of the one extended header, if any
    }
    // The sum is taken once the body is complete, because it covers the name and the level 1
    // fields too. The extended headers and the data lie outside both the length and the checksum.
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    std::string header;
    header += char(body.size());
    header += char(sum & 0xFF);
    return header + body + ext + data;
}

// An extended header as it follows a size field: type, data, then the next size field
// (filled in by chain()).
struct Ext {
    int type;
    std::string data;
};

// Each size field counts the type byte, the data and the size field after it, and the last one is
// 0 to end the chain. With 2-byte fields, "c.txt" followed by a 4-byte directory writes 1 + 4 + 2
// = 7 after "c.txt". The size of the first header is not in the result; it belongs to the base
// header.
std::string chain(const std::vector<Ext>& exts, size_t size_field) {
    std::string out;
    for (size_t i = 0; i < exts.size(); ++i) {
        out += char(exts[i].type);
        out += exts[i].data;
        uint64_t next = i + 1 < exts.size() ? 1 + exts[i + 1].data.size() + size_field : 0;
        if (size_field == 4) put32(out, next); else put16(out, next);
    }
    return out;
}

// Gives the size that the base header must state for the first link of chain(), so both need the
// same size_field. "c.txt" with 2-byte fields gives 1 + 5 + 2 = 8, and an empty list gives 0,
// which is also the end of a chain.
uint64_t first_size(const std::vector<Ext>& exts, size_t size_field) {
    return exts.empty() ? 0 : 1 + exts[0].data.size() + size_field;
}

// The stated original size is a parameter of its own, so that a test can leave it at 0 and give
// the real one in an extended header. Unlike level 1, the packed size here counts the data alone.
std::string lzh_level2(const std::string& method, const std::vector<Ext>& exts, const std::string& data,
                       uint32_t size32) {
    std::string rest = chain(exts, 2);
    std::string h;
    // The 26 counts the fixed fields from this length up to and including the first extended size,
    // which therefore sits at offset 24.
    put16(h, 26 + rest.size());
    h += method;
    put32(h, data.size());
    put32(h, size32);
    put32(h, 0);
    h += char(0x20);
    h += char(2);
    put16(h, 0x4321);
    h += 'U';
    put16(h, first_size(exts, 2));
    return h + rest + data;
}

std::string lzh_level3(const std::string& method, const std::vector<Ext>& exts, const std::string& data) {
    std::string rest = chain(exts, 4);
    std::string h;
    // The width of the size fields, which is why chain() and first_size() get 4 here. It takes the
    // first two bytes, so the level byte stays at offset 20 as in the other levels, and the total
    // length moves behind the OS id.
    put16(h, 4);
    h += method;
    put32(h, data.size());
    put32(h, data.size());
    put32(h, 0);
    h += char(0x20);
    h += char(3);
    put16(h, 0x5678);
    h += 'U';
    put32(h, 32 + rest.size());
    put32(h, first_size(exts, 4));
    return h + rest + data;
}

// Names, sizes and CRCs as lsar -j and lhasa v report them (lhasa lowercases UPPER.TXT).
const Expected REAL_ARCHIVES[] = {
    {"nested.lzh", "hello.txt", 41, 0xEB06, "lh0"},
    {"nested.lzh", "fox.txt", 2200, 0xC3D2, "lh5"},
    {"nested.lzh", "with space.txt", 23, 0xC2CF, "lh0"},
    {"nested.lzh", "-dash.txt", 10, 0xD182, "lh0"},
    {"nested.lzh", "sub/inner.txt", 14, 0x1A47, "lh0"},
    {"nested.lzh", "a/b/c.txt", 21, 0xF41E, "lh0"},
    {"nested.lzh", "UPPER.TXT", 23, 0x126D, "lh0"},
    {"level0.lzh", "hello.txt", 41, 0xEB06, "lh0"},
    {"level0.lzh", "fox.txt", 2200, 0xC3D2, "lh5"},
    {"level0.lzh", "a/b/c.txt", 21, 0xF41E, "lh0"},
    {"level1.lzh", "hello.txt", 41, 0xEB06, "lh0"},
    {"level1.lzh", "fox.txt", 2200, 0xC3D2, "lh5"},
    {"level1.lzh", "a/b/c.txt", 21, 0xF41E, "lh0"},
    {"lh6.lzh", "fox.txt", 2200, 0xC3D2, "lh6"},
    {"lh7.lzh", "fox.txt", 2200, 0xC3D2, "lh7"},
    {"dirs.lzh", "sub/inner.txt", 14, 0x1A47, "lh0"},
    {"dirs.lzh", "a/b/c.txt", 21, 0xF41E, "lh0"},
};

// The 16 is the width of the CRC each member must report. The method table has been applied by the
// time the callback runs, so decodable is its verdict.
TEST(LzhReader, RealArchivesGiveTheMembersTheToolsReport) {
    lister_test::check_real_archives(REAL_ARCHIVES, ArchiveFormat::lzh, 16, [](const Expected&, const delvix::lister::Member& m) {
        EXPECT_TRUE(m.decodable);
    });
}

TEST(LzhReader, HeaderLevelsAndExtendedHeadersGiveThePath) {
    // One member of each level in a single archive, so a wrong length at one level also loses the
    // members after it. Directories use 0xFF as separator, and the literal is split after it
    // because the b would otherwise be read as part of the hex escape. The 0x50 header must leave
    // the path alone.
    std::string bytes =
        lzh_level01(0, "-lh0-", "DOS\\SUB\\FILE.TXT", "dos") +
        lzh_level01(1, "-lh0-", "one.txt", "1", chain({{0x02, "l1dir\xFF"}}, 2)) +
        lzh_level2("-lh5-", {{0x01, "c.txt"}, {0x02, "a\xFF" "b\xFF"}, {0x50, "\xA4\x81"}}, "xyz", 3) +
        lzh_level3("-lh0-", {{0x01, "three.txt"}}, "333") + std::string(1, '\0');
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    EXPECT_TRUE(c.complete) << c.damage;
    EXPECT_EQ(paths(c), (std::vector<std::string>{"DOS/SUB/FILE.TXT", "l1dir/one.txt", "a/b/c.txt", "three.txt"}));
    // The stored field holds 10 here: 9 bytes of extended header (type, six bytes of directory,
    // next size) and 1 byte of data.
    EXPECT_EQ(c.members[1].packed, 1u);  // level 1 counts its extended headers in the packed size
    // The header level and OS id, which tell LHARK's -lh7- from LHA's.
    std::vector<unsigned> flags;
    for (const delvix::lister::Member& m : c.members) flags.push_back(m.flags);
    // The level stands above the low byte and the OS id in it. Level 0 is written without an OS
    // id, so its flags are 0.
    EXPECT_EQ(flags, (std::vector<unsigned>{0x000, 0x100 | 'M', 0x200 | 'U', 0x300 | 'U'}));
}

TEST(LzhReader, NamesAsDosAmigaAndMacToolsStoreThem) {
    // The last name is given with its length, 12 + 1 + 17 = 30, since a string made from the bare
    // literal would end at the zero byte and lose the comment under test.
    struct Case {
        std::string stored;
        const char* path;
    } cases[] = {
        {"SUBDIR\\SUBDIR2\\HELLO.TXT", "SUBDIR/SUBDIR2/HELLO.TXT"},  // DOS LHA, levels 0 and 1
        {"/tmp/x.txt", "tmp/x.txt"},                                   // absolute: the separator is dropped
        {"\\Untitled\\a.txt", "Untitled/a.txt"},                       // MacLHA
        {"C:\\DOS\\X.TXT", "DOS/X.TXT"},                               // a drive is dropped too
        {"a//b.txt", "a/b.txt"},
        {std::string("metadata.txt\0This is a comment", 30), "metadata.txt"},  // Amiga LHA's comment
    };
    for (int level : {0, 1}) {
        for (const Case& k : cases) {
            delvix::lister::ArchiveContents c = delvix::lister::read_archive(lzh_level01(level, "-lh0-", k.stored, "hi") + std::string(1, '\0'));
            ASSERT_EQ(c.members.size(), 1u) << k.path;
            EXPECT_EQ(paths(c), std::vector<std::string>{k.path}) << level;
        }
    }
}

TEST(LzhReader, MethodsAndDirectoryEntries) {
    struct Case {
        const char* method;
        bool decodable;
    };
    const Case cases[] = {{"-lh0-", true}, {"-lh1-", true}, {"-lh4-", true}, {"-lh5-", true}, {"-lh6-", true},
                          {"-lh7-", true}, {"-lz4-", true}, {"-lzs-", true}, {"-lz5-", true}, {"-pm2-", true},
                          {"-lh8-", false}, {"-pm9-", false}};
    // The -lhd- entry must vanish from the list, so member i still matches case i below.
    std::string bytes = lzh_level01(0, "-lhd-", "somedir", "");
    // The name is the method without its dashes, such as lh0.txt. Methods that cannot be decoded
    // must still be listed.
    for (const Case& k : cases) bytes += lzh_level01(0, k.method, std::string(k.method + 1, 3) + ".txt", "data");
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes + std::string(1, '\0'));
    ASSERT_EQ(c.members.size(), std::size(cases));
    delvix::decode::apply_method_table(c);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(c.members[i].method, std::string(cases[i].method + 1, 3));
        EXPECT_EQ(c.members[i].decodable, cases[i].decodable) << cases[i].method;
    }
}

// Directories stored as entries whose path ends in a separator are skipped like -lhd-
// entries; a path with no name that holds data, or no path at all, stays a member.
TEST(LzhReader, EntriesWithAnEmptyNameAfterTheirPath) {
    // The first three entries are directories, each written in another way: by extended headers
    // alone, by a trailing backslash in the name, and by an empty name with a directory header.
    // None of them holds data, and none may be listed.
    const std::string bytes = lzh_level2("-lh0-", {{0x01, ""}, {0x02, "MainDir\xFF" "02_EmptyDir\xFF"}}, "", 0) +
                              lzh_level01(0, "-lh0-", "MainDir\\03_Other\\", "") +
                              lzh_level01(1, "-lh5-", "", "", chain({{0x02, "MainDir\xFF"}}, 2)) +
                              lzh_level01(0, "-lh0-", "keep.txt", "kept") +
                              lzh_level01(0, "-lh0-", "Dir\\", "data") + lzh_level01(0, "-lh0-", "", "") +
                              std::string(1, '\0');
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    EXPECT_TRUE(c.complete) << c.damage;
    EXPECT_EQ(paths(c), (std::vector<std::string>{"keep.txt", "Dir/", ""}));
    std::string listing = delvix::lister::format_listing(c, "x.lzh");
    EXPECT_EQ(listing.find("EmptyDir"), std::string::npos) << listing;
}

TEST(LzhReader, SixtyFourBitSizeHeaderGivesSizesPast4GB) {
    std::string sizes;
    // The packed size comes first, then the original one. The 32-bit original size is written as
    // 0, so 6'000'000'000 can only come from here.
    put64(sizes, 3);
    put64(sizes, 6'000'000'000ULL);
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(lzh_level2("-lh5-", {{0x01, "huge.bin"}, {0x42, sizes}}, "abc", 0) + '\0');
    ASSERT_EQ(c.members.size(), 1u);
    EXPECT_EQ(c.members[0].size, 6'000'000'000ULL);
    EXPECT_EQ(c.members[0].packed, 3u);
}

TEST(LzhReader, DamageKeepsTheMembersBeforeIt) {
    std::string good = lzh_level01(0, "-lh0-", "good.txt", "ok");
    std::string bad_sum = lzh_level01(0, "-lh0-", "bad.txt", "x");
    // Offset 1 holds the header checksum, so flipping one bit makes it wrong while the rest stays
    // intact.
    bad_sum[1] ^= 1;
    std::string ext_past_header = lzh_level2("-lh0-", {{0x01, "e.txt"}}, "e", 1);
    // The true size is 1 + 5 + 2 = 8 in a header of 34 bytes; 127 points far outside it.
    ext_past_header[24] = '\x7F';  // first extended size larger than the header
    std::string crc_wrong = lzh_level2("-lh0-", {{0x00, std::string("\x01\x02\x00", 3)}, {0x01, "c.txt"}}, "c", 1);
    std::string data_past_end = lzh_level01(0, "-lh5-", "cut.txt", "abcdef");
    // The header still states 6 packed bytes, but only 4 follow.
    data_past_end.resize(data_past_end.size() - 2);
    struct Case {
        const char* what;
        std::string bytes;
        bool complete;
    };
    // Each case puts an intact member first, which must survive whatever follows it. Damage text
    // must be present exactly when the listing is incomplete.
    const Case cases[] = {
        {"header checksum wrong", good + bad_sum, false},
        {"extended header past its header", good + ext_past_header, false},
        {"header CRC wrong", good + crc_wrong, false},
        {"data past the end", good + data_past_end, false},  // listed, to fail when it is decoded
        {"header cut short", good + bad_sum.substr(0, 12), false},
        {"unknown method field", good + std::string("\x20\x00-zz9-", 7) + std::string(20, 'x'), false},
        {"no end mark: members after the last one may be lost", good, false},
        {"end byte", good + '\0', true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(k.bytes);
        std::vector<std::string> expected = {"good.txt"};
        if (std::string(k.what) == "data past the end") expected.push_back("cut.txt");
        EXPECT_EQ(paths(c), expected);
        EXPECT_EQ(c.complete, k.complete);
        EXPECT_EQ(c.damage.empty(), k.complete);
    }
    // With no intact member before it, the same bad header means that the bytes are not taken for
    // an archive at all.
    delvix::lister::ArchiveContents none = delvix::lister::read_archive(bad_sum);
    EXPECT_EQ(none.format, ArchiveFormat::none);
}

TEST(LzhReader, EveryTruncationListsAPrefix) {
    std::string bytes = fixture("nested.lzh");
    std::vector<std::string> all = paths(delvix::lister::read_archive(bytes));
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(std::string_view(bytes).substr(0, cut));
        std::vector<std::string> got = paths(c);
        // Must stop the test on failure: std::equal takes only the start of the second range and
        // would read past its end if got were longer.
        ASSERT_LE(got.size(), all.size()) << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << cut;
    }
}

}  // namespace

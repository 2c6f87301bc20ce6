/*
 * Checks how read_archive lists ZIP files, both from fixtures and from archives that build_zip
 * writes field by field. Tests usually read the bytes, run apply_method_table to fill in method
 * names and decodability, and then compare members or the columns of the printed listing. Damage
 * tests patch the built bytes at offsets counted from Zip::directory_start or from a signature,
 * which relies on the 30-byte local and 46-byte central headers written here. A damaged or absent
 * central directory makes the reader walk the local headers instead, and the listing is then not
 * complete.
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
using lister_test::path_of;
using lister_test::paths;
using lister_test::put16;
using lister_test::put32;
using lister_test::put64;

// The blank-separated columns of the listing line that begins with name.
std::vector<std::string> columns_of(const std::string& listing, const std::string& name) {
    // The line break before the name ties the match to the start of a line, so the first line of
    // the listing is never found. An absent name gives an empty vector.
    size_t at = listing.find("\n" + name + " ");
    if (at == std::string::npos) return {};
    std::string line = listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
        size_t end = line.find(' ', pos);
        // In the last column end is npos; substr then takes the rest of the line, and the next
        // search from npos ends the loop.
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// A ZIP written field by field, for what no tool here makes: ZIP64, 4 GB sizes, prefixed
// data, directories, broken directories.
struct Entry {
    std::string name;
    std::string data;
    // Written to the headers as it stands, whatever the length of data, so a 3-byte member can
    // claim 5 GB.
    uint64_t size = 0;  // stated original size
    uint16_t method = 0;
    uint16_t flags = 0;
    // A fixed value, not computed from data, so these archives serve for listing and not for
    // decoding.
    uint32_t crc = 0x12345678;
    // Puts 0xFFFFFFFF in both 32-bit size fields and the real sizes in an extra field.
    bool zip64 = false;
    // Raw extra field bytes, which must bring their own id and length; they follow the ZIP64 field
    // if there is one.
    std::string extra;
};

struct Zip {
    std::string bytes;
    // Position of the first central header within bytes, prefix included, so tests can patch from
    // it directly.
    uint64_t directory_start = 0;
};

Entry entry(std::string name, std::string data, uint64_t size, uint16_t method = 0, uint16_t flags = 0,
            std::string extra = "") {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.size = size;
    e.method = method;
    e.flags = flags;
    e.extra = std::move(extra);
    return e;
}

// Local headers with their data and the central directory grow side by side in one loop, then the
// end records are added. The same extra bytes go into the local and the central header of an
// entry.
Zip build_zip(const std::vector<Entry>& entries, bool zip64_end = false, const std::string& prefix = "",
              const std::string& comment = "") {
    Zip zip;
    std::string body = prefix, central;
    for (const Entry& e : entries) {
        // Offsets are counted from the end of the prefix, as if data had been put before a
        // finished archive. With a prefix of 1000 bytes the first local header stands at 1000 but
        // is recorded as 0.
        uint64_t offset = body.size() - prefix.size();
        std::string extra;
        if (e.zip64) {
            put16(extra, 0x0001);
            put16(extra, 16);
            // The original size comes before the packed one, and the 16 above is the length of the
            // two together.
            put64(extra, e.size);
            put64(extra, e.data.size());
        }
        extra += e.extra;
        uint32_t size32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.size);
        uint32_t packed32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.data.size());
        // The fixed part of the local header is 30 bytes, with the name length at offset 26. The
        // central one below is 46 bytes, with its name length at offset 28.
        put32(body, 0x04034b50); put16(body, 20); put16(body, e.flags); put16(body, e.method);
        put32(body, 0); put32(body, e.crc); put32(body, packed32); put32(body, size32);
        put16(body, e.name.size()); put16(body, extra.size());
        body += e.name + extra + e.data;
        put32(central, 0x02014b50); put16(central, 20); put16(central, 20); put16(central, e.flags);
        put16(central, e.method); put32(central, 0); put32(central, e.crc); put32(central, packed32);
        put32(central, size32); put16(central, e.name.size()); put16(central, extra.size());
        put16(central, 0); put16(central, 0); put16(central, 0); put32(central, 0); put32(central, offset);
        central += e.name + extra;
    }
    zip.directory_start = body.size();
    uint64_t cd_offset = body.size() - prefix.size();
    std::string tail;
    if (zip64_end) {
        // Where the ZIP64 end record starts, counted without the prefix like the other offsets.
        // The locator after it carries this value, so nothing may be put between the central
        // directory and the record.
        uint64_t record = body.size() + central.size() - prefix.size();
        // The 44 is the record's length without its first 12 bytes, the signature and this size
        // field itself.
        put32(tail, 0x06064b50); put64(tail, 44); put16(tail, 45); put16(tail, 45); put32(tail, 0); put32(tail, 0);
        put64(tail, entries.size()); put64(tail, entries.size()); put64(tail, central.size()); put64(tail, cd_offset);
        put32(tail, 0x07064b50); put32(tail, 0); put64(tail, record); put32(tail, 1);
    }
    put32(tail, 0x06054b50); put16(tail, 0); put16(tail, 0);
    // With a ZIP64 end the ordinary end record holds only all-ones placeholders, so count, size
    // and offset have to come from the ZIP64 record.
    put16(tail, zip64_end ? 0xFFFF : entries.size()); put16(tail, zip64_end ? 0xFFFF : entries.size());
    put32(tail, zip64_end ? 0xFFFFFFFF : central.size()); put32(tail, zip64_end ? 0xFFFFFFFF : cd_offset);
    put16(tail, comment.size());
    zip.bytes = body + central + tail + comment;
    return zip;
}

// Names, sizes and CRCs as lsar -j reports them for the same files.
const Expected REAL_ARCHIVES[] = {
    {"nested.zip", "hello.txt", 41, 0x155FF7DE, "stored", false, true},
    {"nested.zip", "fox.txt", 2200, 0xEF015DB8, "deflate", false, true},
    {"nested.zip", "with space.txt", 23, 0x8518EC53, "stored", false, true},
    {"nested.zip", "-dash.txt", 10, 0xF07CBF99, "stored", false, true},
    {"nested.zip", "sub/inner.txt", 14, 0x5455BEFC, "stored", false, true},
    {"nested.zip", "a/b/c.txt", 21, 0x927D26EF, "stored", false, true},
    {"nested.zip", "UPPER.TXT", 23, 0x40AADBE6, "stored", false, true},
    {"bzip2.zip", "fox.txt", 2200, 0xEF015DB8, "bzip2", false, true},
    {"encrypted.zip", "hello.txt", 41, 0x155FF7DE, "stored", true, true},
    {"7z_Deflate64.zip", "fox.txt", 2200, 0xEF015DB8, "deflate64", false, true},
    {"7z_LZMA.zip", "fox.txt", 2200, 0xEF015DB8, "lzma", false, true},
    {"7z_PPMd.zip", "fox.txt", 2200, 0xEF015DB8, "ppmd", false, true},
    {"old_methods.zip", "SHRUNK.TXT", 41, 0x155FF7DE, "shrink", false, true},
    {"old_methods.zip", "REDUCED.TXT", 41, 0x155FF7DE, "reduce1", false, true},
    {"old_methods.zip", "IMPLODED.TXT", 41, 0x155FF7DE, "implode", false, true},
    {"streamed.zip", "hello.txt", 41, 0x155FF7DE, "deflate", false, true},
    {"streamed.zip", "fox.txt", 2200, 0xEF015DB8, "deflate", false, true},
    {"streamed.zip", "a/b/c.txt", 21, 0x927D26EF, "deflate", false, true},
};

TEST(ZipReader, RealArchivesGiveTheMembersTheToolsReport) {
    lister_test::check_real_archives(REAL_ARCHIVES, ArchiveFormat::zip, 32, [](const Expected& e, const delvix::lister::Member& m) {
        EXPECT_TRUE(m.size_known);
        EXPECT_EQ(m.encrypted, e.encrypted);
        EXPECT_EQ(m.decodable, e.decodable);
    });
}

TEST(ZipReader, Zip64RecordsAndExtraFieldsGiveSizesPast4GB) {
    // Needs both ZIP64 parts: the extra field for the member's sizes and the end record for the
    // directory. The second member keeps plain 32-bit sizes, so both kinds stand in one directory.
    Entry big = entry("big.bin", "abc", 5'000'000'000ULL, 8);
    big.crc = 0xCAFEF00D;
    big.zip64 = true;
    Zip zip = build_zip({big, entry("small.txt", "hi", 2)}, true);
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(zip.bytes);
    delvix::decode::apply_method_table(c);
    ASSERT_EQ(c.format, ArchiveFormat::zip) << c.error;
    EXPECT_TRUE(c.complete) << c.damage;
    ASSERT_EQ(c.members.size(), 2u);
    EXPECT_EQ(c.members[0].size, 5'000'000'000ULL);
    EXPECT_EQ(c.members[0].packed, 3u);
    EXPECT_EQ(c.members[0].crc, 0xCAFEF00Du);
    EXPECT_EQ(c.members[1].name, "small.txt");
    EXPECT_EQ(columns_of(delvix::lister::format_listing(c, "x.zip"), "big.bin"),
              (std::vector<std::string>{"big.bin", "5000000000", "3", "deflate", "CAFEF00D"}));
}

TEST(ZipReader, DirectoryEntriesAreNotMembers) {
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(build_zip({entry("d/", "", 0), entry("d/e/", "", 0), entry("d/e/f.txt", "x", 1)}).bytes);
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(paths(c), std::vector<std::string>{"d/e/f.txt"});
    EXPECT_TRUE(c.complete);
}

TEST(ZipReader, FindsTheDirectoryBehindPrefixedDataAndACommentThatLooksLikeAnEndRecord) {
    // 4 + 18 = 22 bytes, the exact length of an end record, placed as the archive comment. A
    // search from the back meets this signature first, with every field behind it set to ones, and
    // has to go on to the real record.
    std::string fake_end = std::string("PK\x05\x06", 4) + std::string(18, '\xFF');
    Zip zip = build_zip({entry("a.txt", "aa", 2), entry("b.txt", "b", 1)}, false, std::string(1000, 'M'), fake_end);
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(zip.bytes);
    delvix::decode::apply_method_table(c);
    ASSERT_EQ(c.format, ArchiveFormat::zip) << c.error;
    EXPECT_TRUE(c.complete) << c.damage;
    EXPECT_EQ(paths(c), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// The file is just the 22-byte end record. It must count as a ZIP with no members, not as an
// unknown format.
TEST(ZipReader, EmptyArchiveIsACompleteListing) {
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(build_zip({}).bytes);
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(c.format, ArchiveFormat::zip);
    EXPECT_TRUE(c.complete);
    EXPECT_TRUE(c.members.empty());
}

TEST(ZipReader, EncryptionFlagsAndAesWrapperMarkMembersEncrypted) {
    std::string aes_extra;
    // The length 7 covers the version (2), the letters AE (2), the strength (1) and the real
    // method (2), which is written on the next line.
    put16(aes_extra, 0x9901); put16(aes_extra, 7); put16(aes_extra, 2); aes_extra += "AE"; aes_extra += char(3);
    put16(aes_extra, 8);
    // Flag bit 0 marks an encrypted member. The strong.txt entry sets bit 6 as well, and aes.txt
    // states method 99, with the real one in its extra field.
    Zip zip = build_zip({entry("plain.txt", "p", 1), entry("zipcrypto.txt", "z", 1, 8, 0x0001),
                         entry("strong.txt", "s", 1, 8, 0x0041), entry("aes.txt", "a", 1, 99, 0x0001, aes_extra)});
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(zip.bytes);
    delvix::decode::apply_method_table(c);
    ASSERT_EQ(c.members.size(), 4u);
    EXPECT_FALSE(c.members[0].encrypted);
    EXPECT_TRUE(c.members[1].encrypted);
    EXPECT_TRUE(c.members[2].encrypted);
    EXPECT_TRUE(c.members[3].encrypted);
    EXPECT_EQ(c.members[3].method_id, 8u);  // the method inside the AES wrapper
    // The table was already applied above; a second pass over the same contents must still end at
    // deflate.
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(c.members[3].method, "deflate");
}

TEST(ZipReader, MissingCentralDirectoryFallsBackToLocalHeadersAndDescriptors) {
    std::string streamed = fixture("streamed.zip");
    delvix::lister::ArchiveContents whole = delvix::lister::read_archive(streamed);
    delvix::decode::apply_method_table(whole);
    ASSERT_EQ(whole.members.size(), 3u);
    // Cut away the central directory: the local walk must find each data descriptor.
    size_t central = streamed.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    delvix::lister::ArchiveContents cut = delvix::lister::read_archive(std::string_view(streamed).substr(0, central));
    delvix::decode::apply_method_table(cut);
    ASSERT_EQ(cut.format, ArchiveFormat::zip) << cut.error;
    // All three members are found with the same sizes and CRCs, yet the listing stays incomplete,
    // since without the directory nothing shows that the list is whole.
    EXPECT_FALSE(cut.complete);
    ASSERT_EQ(cut.members.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(path_of(cut.members[i]), path_of(whole.members[i]));
        EXPECT_TRUE(cut.members[i].size_known);
        EXPECT_EQ(cut.members[i].size, whole.members[i].size);
        EXPECT_EQ(cut.members[i].packed, whole.members[i].packed);
        EXPECT_EQ(cut.members[i].crc, whole.members[i].crc);
    }
    // Cut inside the last member's data: its end cannot be found, so its size is unknown.
    size_t last = streamed.rfind(std::string("PK\x03\x04", 4));
    // The 45 bytes reach past the 30-byte fixed header and the 9-byte name, so the member can be
    // named although its data is cut off.
    delvix::lister::ArchiveContents partial = delvix::lister::read_archive(std::string_view(streamed).substr(0, last + 45));
    delvix::decode::apply_method_table(partial);
    ASSERT_EQ(partial.members.size(), 3u);
    EXPECT_FALSE(partial.complete);
    EXPECT_FALSE(partial.members[2].size_known);
    // An unknown size and its CRC are printed as a dash. The line begins with c.txt and not with
    // the whole path.
    EXPECT_EQ(columns_of(delvix::lister::format_listing(partial, "s.zip"), "c.txt"),
              (std::vector<std::string>{"c.txt", "-", "0", "deflate", "-"}));
}

TEST(ZipReader, DamagedCentralDirectoryFallsBackToACleanLocalWalk) {
    Zip zip = build_zip({entry("a.txt", "aa", 2), entry("b.txt", "b", 1)});
    std::string bytes = zip.bytes;
    // The first central header takes 46 bytes and its name a.txt another 5, with no extra field or
    // comment, so the second one starts right there.
    bytes[zip.directory_start + 46 + 5] ^= 0x55;  // second entry's signature
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(paths(c), (std::vector<std::string>{"a.txt", "b.txt"}));
    // The walk stops at the first central header, so no member is missing; the damage
    // still makes the listing a usable, not a complete one.
    EXPECT_FALSE(c.complete);
}

TEST(ZipReader, TruncationAndFlipsNeverCrashAndKeepWhatIsIntact) {
    std::string bytes = fixture("nested.zip");
    delvix::lister::ArchiveContents whole = delvix::lister::read_archive(bytes);
    delvix::decode::apply_method_table(whole);
    std::vector<std::string> all = paths(whole);
    for (size_t cut = 1; cut < bytes.size(); cut += 7) {
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(std::string_view(bytes).substr(0, cut));
        delvix::decode::apply_method_table(c);
        if (c.format == ArchiveFormat::none) {
            // A cut that leaves nothing recognisable must still give a reason.
            EXPECT_FALSE(c.error.empty());
            continue;
        }
        std::vector<std::string> got = paths(c);
        ASSERT_LE(got.size(), all.size()) << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << cut;
    }
    // Inverts one byte at a time over the whole file. A flip may change a name or a size, so no
    // member list is expected; the test is that reading and printing get through.
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string flipped = bytes;
        flipped[at] ^= 0xFF;
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(flipped);
        delvix::decode::apply_method_table(c);
        if (c.format != ArchiveFormat::none) delvix::lister::format_listing(c, "f.zip");
    }
}

TEST(ZipReader, AMemberWhoseLocalHeaderIsGoneIsLeftOut) {
    Zip zip = build_zip({entry("a.txt", "aa", 2), entry("b.txt", "b", 1), entry("c.txt", "c", 1)});
    std::string bytes = zip.bytes;
    // The search starts at 1 to pass over the first local header at offset 0.
    size_t second = bytes.find(std::string("PK\x03\x04", 4), 1);
    // Breaks the signature of b.txt's local header while the central directory still names it.
    // Only that member may be lost; c.txt after it has to stay.
    bytes[second + 2] = 'X';
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(paths(c), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_FALSE(c.complete);
}

TEST(ZipReader, LengthsPointingPastTheEndAreDamageNotReads) {
    Zip zip = build_zip({entry("a.txt", "aa", 2), entry("b.txt", "b", 1)});
    std::string bytes = zip.bytes;
    bytes[zip.directory_start + 28] = '\xFF';  // first central name length: 0xFF05
    // With both bytes set the length reads as 65535, far more than the whole file holds.
    bytes[zip.directory_start + 29] = '\xFF';
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    delvix::decode::apply_method_table(c);
    EXPECT_EQ(paths(c), (std::vector<std::string>{"a.txt", "b.txt"}));  // from the local walk
    std::string only_local = bytes.substr(0, zip.directory_start);
    // The length goes from 5 to 255 in a file of 73 bytes. The central directory is cut off as
    // well, so the walk has no first member to give, and the result is an error that names a
    // damaged ZIP instead of an empty listing.
    only_local[26] = '\xFF';  // first local name length
    delvix::lister::ArchiveContents none = delvix::lister::read_archive(only_local);
    delvix::decode::apply_method_table(none);
    EXPECT_EQ(none.format, ArchiveFormat::none);
    EXPECT_NE(none.error.find("damaged ZIP"), std::string::npos);
}

}  // namespace

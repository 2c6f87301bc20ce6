/*
 * Checks how read_archive lists ARC and PAK archives, both real fixtures and byte strings built
 * here with chosen faults. The built ones are made by joining the results of arc_member and
 * closing them with END, so a test can leave out, cut or falsify one part. Listing walks from
 * header to header by the packed length, and the tests look at the members found, the format and
 * whether the end marker was reached. Method names and decodability are compared after a separate
 * step, apply_method_table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lister/archive_listing.h"
#include "tests/lister_test_support.h"

namespace {

using delvix::lister::ArchiveFormat;
using lister_test::fixture;
using lister_test::put16;
using lister_test::put32;

// Keeps the archive's order, so comparing with a list checks order and count as well as spelling.
std::vector<std::string> names(const delvix::lister::ArchiveContents& c) {
    std::vector<std::string> out;
    for (const auto& m : c.members) out.push_back(m.name);
    return out;
}

// One ARC header and its data; type 1 has the old short header without the original size.
std::string arc_member(int type, const std::string& name, const std::string& data, uint32_t size,
                       uint32_t packed_field) {
    // The header is 29 bytes: marker, type, 13 for the name, 4 for the packed length, 2 each for
    // date, time and CRC, and 4 for the size; type 1 stops at 25. Size and packed length are
    // parameters apart from the data so that they can disagree with it. The CRC is the same
    // whatever the data, and such archives still have to list as complete.
    std::string s = "\x1a";
    s += char(type);
    std::string field = name;
    field.resize(13, '\0');
    s += field;
    put32(s, packed_field);
    put16(s, 0x2A2A);  // date
    put16(s, 0x1111);  // time
    put16(s, 0xBEEF);  // CRC
    if (type != 1) put32(s, size);
    return s + data;
}

// For undamaged members: both length fields tell the data's real length.
std::string arc_member(int type, const std::string& name, const std::string& data) {
    return arc_member(type, name, data, data.size(), data.size());
}

// The length is given because the second byte is NUL; without it the string would hold only the
// first byte, which is the cut marker of a damage case.
const std::string END("\x1a\x00", 2);

struct Expected {
    const char* file;
    const char* name;
    uint64_t size;
    uint32_t crc;
    const char* method;
    bool decodable;
};

// Names, sizes and CRCs as lsar -j and nomarch -lv report them.
const Expected REAL_ARCHIVES[] = {
    {"small.arc", "-dash.txt", 10, 0xD182, "stored", true},
    {"small.arc", "UPPER.TXT", 23, 0x126D, "stored", true},
    {"small.arc", "fox.txt", 2200, 0xC3D2, "crunched", true},
    {"small.arc", "hello.txt", 41, 0xEB06, "stored", true},
    {"small.arc", "sp ce.txt", 23, 0xC2CF, "stored", true},
    {"squash.arc", "fox.txt", 2200, 0xC3D2, "squashed", true},
    {"squash.arc", "hello.txt", 41, 0xEB06, "stored", true},
    {"pak_m10.pak", "hello.txt", 41, 0xEB06, "crushed", true},
    {"pak_m11.pak", "hello.txt", 41, 0xEB06, "distilled", true},
};

TEST(ArcReader, RealArchivesGiveTheMembersTheToolsReport) {
    for (const Expected& e : REAL_ARCHIVES) {
        SCOPED_TRACE(std::string(e.file) + " " + e.name);
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(fixture(e.file));
        EXPECT_TRUE(c.complete) << c.damage;
        // Works on the contents in place, so it has to come before the method and decodable checks
        // below.
        delvix::decode::apply_method_table(c);
        std::optional<delvix::lister::Member> found;
        for (const auto& m : c.members)
            if (m.name == e.name) found = m;
        // Has to be an ASSERT: the lines below dereference found, which is undefined when it is
        // empty.
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->directory.empty());
        EXPECT_EQ(found->size, e.size);
        EXPECT_EQ(found->crc, e.crc);
        EXPECT_EQ(found->crc_bits, 16);
        EXPECT_EQ(found->method, e.method);
        EXPECT_EQ(found->decodable, e.decodable);
        EXPECT_FALSE(found->encrypted);
    }
    // The rows above prove only that their members are present; this shows that there are no
    // others and that they come in this order.
    EXPECT_EQ(names(delvix::lister::read_archive(fixture("small.arc"))),
              (std::vector<std::string>{"-dash.txt", "UPPER.TXT", "fox.txt", "hello.txt", "sp ce.txt"}));
}

TEST(ArcReader, PakIsToldByItsMethodsOrItsTrailer) {
    const std::pair<const char*, ArchiveFormat> cases[] = {
        {"small.arc", ArchiveFormat::arc},
        {"pak_m10.pak", ArchiveFormat::pak},
        {"pak_m11.pak", ArchiveFormat::pak},
        {"pak_trailer.pak", ArchiveFormat::pak},
    };
    // read_archive gets the bytes alone, so the file's extension cannot decide the format.
    for (const auto& [file, format] : cases) {
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(fixture(file));
        EXPECT_EQ(c.format, format) << file;
        EXPECT_EQ(c.members.size(), 5u) << file;
        EXPECT_TRUE(c.complete) << file;
    }
}

TEST(ArcReader, OldShortHeaderHasNoOriginalSize) {
    std::string bytes = arc_member(1, "OLD.TXT", "0123456789") + arc_member(2, "NEW.TXT", "abc") + END;
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    ASSERT_EQ(names(c), (std::vector<std::string>{"OLD.TXT", "NEW.TXT"}));
    // With no size field, the size is taken from the packed length, 10. Finding NEW.TXT also
    // proves the 25-byte step: skipping 29 would miss its header by four bytes.
    EXPECT_EQ(c.members[0].size, 10u);
    EXPECT_EQ(c.members[0].packed, 10u);
    EXPECT_EQ(c.members[1].size, 3u);
    EXPECT_TRUE(c.complete);
}

struct DamageCase {
    const char* what;
    std::string bytes;
    std::vector<std::string> members;  // empty: no archive at all
    bool complete;
};

TEST(ArcReader, DamageKeepsTheMembersBeforeIt) {
    std::string one = arc_member(2, "ONE.TXT", "one");
    // A member is listed once its header is whole, even if its data is not; a cut or unknown
    // header ends the list before it. BIG.TXT's data starts at 61, and 61 + 0xFFFFFFF0 would wrap
    // to 45 in 32 bits, back inside the file, so the sum has to be made wider.
    const DamageCase cases[] = {
        {"no end marker", one, {"ONE.TXT"}, false},
        {"marker cut to one byte", one + "\x1a", {"ONE.TXT"}, false},
        {"unknown header type", one + arc_member(20, "INFO", "xx") + END, {"ONE.TXT"}, false},
        {"junk where a header should be", one + "junk" + END, {"ONE.TXT"}, false},
        // A member whose data is cut short is listed, to fail when it is decoded.
        {"packed length past the end", one + arc_member(8, "BIG.TXT", "abc", 3, 0xFFFFFFF0) + END,
         {"ONE.TXT", "BIG.TXT"}, false},
        {"header cut short", one + std::string("\x1a\x02TWO", 5), {"ONE.TXT"}, false},
        {"first member cut", arc_member(2, "ONE.TXT", "one", 3, 100), {"ONE.TXT"}, false},
        {"trailing bytes after the end", one + END + "anything", {"ONE.TXT"}, true},
        {"empty archive", END, {}, true},
    };
    for (const DamageCase& d : cases) {
        SCOPED_TRACE(d.what);
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(d.bytes);
        EXPECT_EQ(names(c), d.members);
        EXPECT_EQ(c.complete, d.complete);
        if (d.members.empty() && !d.complete) {
            EXPECT_EQ(c.format, ArchiveFormat::none);
            EXPECT_FALSE(c.error.empty());
        }
    }
}

TEST(ArcReader, FourGigabyteSizeIsJustANumber) {
    // Only the packed length, 3, leads to the end marker; the claimed size is reported without
    // being held against the data.
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(arc_member(8, "HUGE.DAT", "abc", 0xFFFFFFFF, 3) + END);
    ASSERT_EQ(c.members.size(), 1u);
    EXPECT_EQ(c.members[0].size, 4294967295u);
    EXPECT_TRUE(c.complete);
}

TEST(ArcReader, EveryTruncationListsAPrefix) {
    std::string bytes = fixture("small.arc");
    std::vector<std::string> all = names(delvix::lister::read_archive(bytes));
    // Stops one byte short of the whole file, so even the longest cut lacks part of the end marker
    // and must read as incomplete.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(std::string_view(bytes).substr(0, cut));
        EXPECT_FALSE(c.complete) << cut;
        std::vector<std::string> got = names(c);
        // Has to stop the test on failure: std::equal takes its length from got and would read
        // past the end of all.
        ASSERT_LE(got.size(), all.size()) << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << cut;
    }
}

}  // namespace

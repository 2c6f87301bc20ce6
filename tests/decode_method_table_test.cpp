// The table of methods: what a member's method is called, whether delvix decodes it and why
// not, which decoder opens it and what that decoder is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/arc_methods.h"
#include "decode/library_methods.h"
#include "decode/lzma_decoder.h"
#include "decode/lzh_methods.h"
#include "decode/member_reader.h"
#include "decode/method_table.h"
#include "decode/zip_legacy.h"
#include "lister/archive_listing.h"

namespace {

using namespace delvix::decode;
using delvix::lister::ArchiveFormat;

// Builds a member with just the fields these tests vary. ZIP, ARC, PAK, ZOO and ARJ cases pick
// their method by `id`; the LZH cases leave it 0 and give the method's name in `stored`.
delvix::lister::Member member_of(unsigned id, std::string stored = "", unsigned flags = 0) {
    delvix::lister::Member m;
    m.method_id = id;
    m.method = std::move(stored);
    m.flags = flags;
    // Any recognisable number will do, as long as it matches the 123u that the variant test
    // expects to find in params.size.
    m.size = 123;
    return m;
}

// Asks three functions about each member and requires one answer: the name, the reason for
// refusal, and whether there is a decoder to open.
TEST(MethodTable, NamesReasonsAndDecoders) {
    // An id means something only together with its format: 8 is deflate in a ZIP but crunched in
    // an ARC. Two ids can also share a name and differ in support, as ZIP's 20 and 93 do for zstd,
    // and an id without a name of its own is called by its number, as in method77.
    const struct {
        ArchiveFormat format;
        delvix::lister::Member member;
        const char* name;
        const char* reason;  // empty: decodable
    } cases[] = {
        {ArchiveFormat::zip, member_of(8), "deflate", ""},
        {ArchiveFormat::zip, member_of(3), "reduce2", ""},
        {ArchiveFormat::zip, member_of(7), "tokenize", "unsupported method tokenize"},
        {ArchiveFormat::zip, member_of(20), "zstd", "unsupported method zstd"},
        {ArchiveFormat::zip, member_of(93), "zstd", ""},
        {ArchiveFormat::zip, member_of(99), "aes", "unsupported method aes"},
        {ArchiveFormat::zip, member_of(77), "method77", "unsupported method method77"},
        {ArchiveFormat::arc, member_of(8), "crunched", ""},
        {ArchiveFormat::pak, member_of(11), "distilled", ""},
        {ArchiveFormat::arc, member_of(0), "end", "unsupported method end"},
        {ArchiveFormat::zoo, member_of(2), "lh5", ""},
        {ArchiveFormat::zoo, member_of(3), "method3", "unsupported method method3"},
        {ArchiveFormat::arj, member_of(4), "arj4", ""},
        {ArchiveFormat::arj, member_of(5), "method5", "unsupported method method5"},
        {ArchiveFormat::lzh, member_of(0, "pm2"), "pm2", ""},
        {ArchiveFormat::lzh, member_of(0, "lh8"), "lh8", "unsupported method lh8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(method_name(c.format, c.member), c.name);
        // Fresh for each case, so the comparison below also shows that a decodable member leaves
        // the reason empty.
        std::string reason;
        EXPECT_EQ(member_decodable(c.format, c.member, &reason), *c.reason == '\0');
        EXPECT_EQ(reason, c.reason);
        MethodParams params;
        // A null opener is how the table says no, so it has to be null for exactly the members
        // refused above.
        EXPECT_EQ(method_open(c.format, c.member, params) != nullptr, *c.reason == '\0');
    }
    // Encryption is told before the method.
    delvix::lister::Member locked = member_of(7);
    // Method 7 is refused on its own account too (tokenize, above), so getting "encrypted" here
    // shows which reason wins.
    locked.encrypted = true;
    std::string reason;
    EXPECT_FALSE(member_decodable(ArchiveFormat::zip, locked, &reason));
    EXPECT_EQ(reason, "encrypted");
}

TEST(MethodTable, EachDecoderIsToldItsVariant) {
    const struct {
        ArchiveFormat format;
        delvix::lister::Member member;
        OpenDecoder open;
        // What the variant carries depends on the decoder. Reduce gets the id less one (id 5 gives
        // 4) and ARJ's method 2 gets its id, both without the flags; implode, LZMA and the LZH
        // decoders get the flags unchanged; the others here get 0 although flag 0x01 is set.
        unsigned variant;
    } cases[] = {
        {ArchiveFormat::zip, member_of(2, "", 0x06), open_zip_reduce, 1},
        {ArchiveFormat::zip, member_of(5, "", 0x06), open_zip_reduce, 4},
        {ArchiveFormat::zip, member_of(6, "", 0x06), open_zip_implode, 0x06},
        {ArchiveFormat::zip, member_of(14, "", 0x02), open_zip_lzma, 0x02},
        {ArchiveFormat::arj, member_of(2, "", 0x01), open_arj_lh, 2},
        {ArchiveFormat::arj, member_of(0, "", 0x01), open_stored, 0},
        {ArchiveFormat::arc, member_of(9, "", 0x01), open_arc_squashed, 0},
        {ArchiveFormat::zoo, member_of(1, "", 0x01), open_zoo_lzw, 0},
        {ArchiveFormat::lzh, member_of(0, "lh7", 0x120), open_lzh_static, 0x120},
        {ArchiveFormat::lzh, member_of(0, "lz5", 0x100), open_lzh_lhasa, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(method_name(c.format, c.member));
        MethodParams params;
        EXPECT_EQ(method_open(c.format, c.member, params), c.open);
        EXPECT_EQ(params.variant, c.variant);
        EXPECT_EQ(params.size, 123u);
    }
    const delvix::lister::Member lh7 = member_of(0, "lh7");
    MethodParams params;
    method_open(ArchiveFormat::lzh, lh7, params);
    EXPECT_EQ(params.method, "lh7");  // the LZH decoders tell their methods apart by name
}

// Listing and table agree: every member of a real archive is named and marked as the table
// says, members of one method alike, whatever order they come in.
TEST(MethodTable, AppliedToAListing) {
    // A file added here needs at least one member, because the last check calls back() on the
    // list.
    const char* files[] = {"old_methods.zip", "7z_PPMd.zip", "pak_m10.pak", "small.arc", "nested.zoo",
                           "m4.arj", "nested.lzh", "encrypted.zip"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        delvix::lister::ArchiveContents c = delvix::lister::read_archive_file(std::string(TESTS_DIR) + "/lister_fixtures/" + file);
        ASSERT_NE(c.format, ArchiveFormat::none);
        // Copied first because apply_method_table rewrites the members in place. The expected
        // names must be worked out from the method as the archive stored it, which is what
        // identifies an LZH method.
        std::vector<delvix::lister::Member> before(c.members.begin(), c.members.end());
        apply_method_table(c);
        // Fatal on mismatch, since the loop indexes both lists by the old count.
        ASSERT_EQ(c.members.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            const delvix::lister::Member m = c.members[i];
            EXPECT_EQ(m.method, method_name(c.format, before[i]));
            MethodParams params;
            EXPECT_EQ(m.decodable, method_open(c.format, before[i], params) != nullptr);
            // Only the name and the decodable mark may change; the id stays as it was read.
            EXPECT_EQ(m.method_id, before[i].method_id);
            EXPECT_FALSE(m.method.empty());
        }
        EXPECT_EQ(c.members.back().method, method_name(c.format, before.back()));
    }
    // A member no decoder reads is listed as an entry with its reason.
    delvix::lister::ArchiveContents c;
    c.format = ArchiveFormat::zip;
    c.complete = true;
    delvix::lister::Member m = member_of(10);
    m.name = "old.txt";
    c.members.push_back(m);
    apply_method_table(c);
    // Searches for a fragment, so the rest of the listing's layout can change freely. The member
    // was given no method name, so dcl-implode must come from the table's entry for id 10.
    EXPECT_NE(delvix::lister::format_listing(c, "x.zip").find("-old.txt (unsupported method dcl-implode)"), std::string::npos);
}

}  // namespace

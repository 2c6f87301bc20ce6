/*
 * Tests the text of a listing and the reason given when there is none or only part of one. Members
 * come from fixtures through read_archive_file or are made up by member and contents_of, then pass
 * through format_listing. The text has to serve a second reader: read_back parses it by the rules
 * of the archive search, and what it finds must be the stored paths. This is why a name the search
 * would misread gets a '-' entry instead of a member line. For archives read from disk,
 * apply_method_table must run before formatting, since an undecodable method also leads to a '-'
 * entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lister/archive_listing.h"
#include "tests/lister_test_support.h"
#include "tests/test_support.h"

namespace {

using delvix::lister::ArchiveContents;
using delvix::lister::ArchiveFormat;
using delvix::lister::Member;

using lister_test::fixture_path;

// The defaults make a member that gets an ordinary line. bits sets how the CRC is shown: 16 gives
// four hex digits, 32 gives eight and 0 gives a '-'.
Member member(std::string directory, std::string name, uint64_t size = 5, uint32_t crc = 0xABCD, int bits = 16) {
    Member m;
    m.directory = std::move(directory);
    m.name = std::move(name);
    m.size = size;
    m.packed = size;
    m.crc = crc;
    m.crc_bits = bits;
    m.method = "stored";
    return m;
}

// The format is LZH unless a test sets another one afterwards; it shows up in the title line.
ArchiveContents contents_of(std::vector<Member> members, bool complete = true) {
    ArchiveContents c;
    c.format = ArchiveFormat::lzh;
    for (const Member& m : members) c.members.push_back(m);
    c.complete = complete;
    return c;
}

// What fv does for one archive: its exit status, the listing text (none for status 1) and
// the reason for a status other than 0.
int list_archive(const std::string& path, std::string_view display_path, std::string& out, std::string& error) {
    ArchiveContents c = delvix::lister::read_archive_file(path);
    // Has to come before the outcome and the text, which both look at the contents it fills in.
    delvix::decode::apply_method_table(c);
    const delvix::lister::ListingOutcome outcome = delvix::lister::listing_outcome(c, display_path, error);
    // An outcome that is neither complete nor cut short becomes 1, and only then is the listing
    // withheld. A cut-short archive still gives its text, along with a reason in error.
    const int status = outcome == delvix::lister::ListingOutcome::complete ? 0 : outcome == delvix::lister::ListingOutcome::cut_short ? 3 : 1;
    out = status == 1 ? "" : delvix::lister::format_listing(c, display_path);
    return status;
}

// Splits at '\n' and drops it. The text must end with '\n', as a listing does; an empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The listing read back the way the archive search reads it: skip to the first '=' line;
// a line with a backslash sets the directory (cut after the first backslash, '/' made '\');
// a line starting above the blank gives its first word, which is a member unless it starts
// with '-'; the next '=' line ends it. Returns member paths as the archiver gets them
// ('\' made '/') and the '-' entries.
struct ReadBack {
    std::vector<std::string> members;
    std::vector<std::string> refused;
};

ReadBack read_back(const std::string& listing) {
    ReadBack back;
    std::vector<std::string> lines = lines_of(listing);
    size_t i = 0;
    while (i < lines.size() && lines[i][0] != '=') ++i;
    // Empty until the first directory line, so the entries before it belong to the top level.
    std::string inner_dir;
    // The first ++i steps over the opening rule, which would otherwise end the loop at once.
    for (++i; i < lines.size() && lines[i][0] != '='; ++i) {
        std::string line = lines[i];
        // A backslash anywhere makes the line a directory line, whatever it starts with. A member
        // line or '-' entry containing one would therefore change the directory of the entries
        // after it.
        size_t slash = line.find('\\');
        if (slash != std::string::npos) {
            // Keeps the backslash, so that a name can be appended directly. "a/b\" becomes "a\b\",
            // and with the word "c.txt" the path ends up as "a/b/c.txt".
            inner_dir = line.substr(0, slash + 1);
            for (char& c : inner_dir)
                if (c == '/') c = '\\';
            continue;
        }
        auto first = static_cast<unsigned char>(line[0]);
        // Lines starting with a control byte, a blank or a byte outside ASCII are passed over
        // without a trace. A name with such a first byte could not be found from a member line.
        if (first <= 0x20 || first >= 0x80) continue;
        size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        // Only the text before the first blank counts as the name, so a blank inside a name would
        // cut it short.
        std::string word = line.substr(0, blank);
        // Tested before the directory is joined on: refused entries keep their leading '-' and
        // carry no path from the directory line above.
        if (word[0] == '-') {
            back.refused.push_back(word);
            continue;
        }
        std::string path = inner_dir + word;
        for (char& c : path)
            if (c == '\\') c = '/';
        back.members.push_back(path);
    }
    return back;
}

TEST(Listing, ExactTextForARealArchiveWithDirectoriesAndRefusedEntries) {
    std::string out, error;
    // The fixture holds names with a blank and with a leading '-'. Refusing them does not make the
    // archive incomplete, so the status is still 0.
    ASSERT_EQ(list_archive(fixture_path("nested.zip"), "nested.zip", out, error), 0) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(out,
              "fv nested.zip  ZIP 7 members\n"
              "Name                 Size       Packed     Method    CRC\n"
              "=====================================================================\n"
              "hello.txt            41         41         stored    155FF7DE\n"
              "fox.txt              2200       97         deflate   EF015DB8\n"
              "-with?space.txt (blank in name)\n"
              "--dash.txt (name begins with '-')\n"
              "UPPER.TXT            23         23         stored    40AADBE6\n"
              "sub\\\n"
              "inner.txt            14         14         stored    5455BEFC\n"
              "a/b\\\n"
              "c.txt                21         21         stored    927D26EF\n"
              "=====================================================================\n");
}

TEST(Listing, TopLevelFirstThenEachDirectoryInOrderOfItsFirstMember) {
    Member secret = member("x", "secret.txt");
    secret.encrypted = true;
    Member streamed = member("", "streamed.bin", 0, 0, 0);
    // A size that is not known is shown as '-', while the packed size of 0 is still printed as a
    // number.
    streamed.size_known = false;
    // The first member lies in x/y, so that directory comes before x although it is the deeper
    // one. top.txt and streamed.bin move ahead of both, even though streamed.bin is last in the
    // archive. The encrypted member stays in its place under x, but its entry repeats the full
    // path.
    ArchiveContents c = contents_of({member("x/y", "1.txt", 1, 0x1), member("", "top.txt", 2, 0x2, 32),
                                     member("x", "2.txt", 3, 0x3), secret, member("x/y", "4.txt", 4, 0x4),
                                     streamed},
                                    false);
    c.format = ArchiveFormat::arj;
    EXPECT_EQ(delvix::lister::format_listing(c, "dir/a.arj"),
              "fv dir/a.arj  ARJ 6 members, incomplete\n"
              "Name                 Size       Packed     Method    CRC\n"
              "=====================================================================\n"
              "top.txt              2          2          stored    00000002\n"
              "streamed.bin         -          0          stored    -\n"
              "x/y\\\n"
              "1.txt                1          1          stored    0001\n"
              "4.txt                4          4          stored    0004\n"
              "x\\\n"
              "2.txt                3          3          stored    0003\n"
              "-x/secret.txt (encrypted)\n"
              "=====================================================================\n");
}

// Many members whose directories come and go: each line made names the member it shows,
// every member once, under its own directory line (the top for one that cannot have one),
// in archive order within its directory and the directories in the order of their first member.
TEST(Listing, EachLineNamesTheMemberItShowsUnderItsDirectory) {
    // "=bad" would look like a rule and "D\x01" holds a control byte, so neither can have a
    // directory line. Their members appear as '-' entries at the top level.
    const std::string directories[] = {"", "A", "B/C", "=bad", "D\x01", "E"};
    std::vector<Member> members;
    for (size_t i = 0; i < 300; ++i) {
        // The mix of i / 7 and i * i / 11 makes directories return after others have come between.
        // Members 0 to 3 are at the top, 4 is in A, 5 in B/C, 6 in =bad and 7 in E, since 7 / 7 +
        // 49 / 11 = 5. The number in the name makes each member unique.
        Member m = member(directories[(i / 7 + i * i / 11) % std::size(directories)], std::to_string(i).insert(0, 1, 'n') + ".txt");
        m.encrypted = i % 13 == 0;
        members.push_back(m);
    }
    ArchiveContents c = contents_of(members);
    // Each line with the member of its entry (none for the header, directories and the end).
    std::vector<std::pair<std::string, size_t>> made;
    // lines_of drops the newline, so it is put back here; the pieces are later joined and compared
    // with format_listing.
    for (const std::string& header_line : lines_of(delvix::lister::listing_header(c, "m.lzh"))) made.emplace_back(header_line + "\n", delvix::lister::NO_MEMBER);
    delvix::lister::ListingEntries entries;
    delvix::lister::ListingEntry entry;
    // Entries are produced one at a time: start_entries prepares the walk, then next_entry fills
    // entry until it returns false.
    delvix::lister::start_entries(entries, c);
    while (delvix::lister::next_entry(entries, entry)) {
        std::string entry_line;
        delvix::lister::append_entry_line(entry_line, entry);
        // A directory entry stands for no single member, so its member and index are not looked
        // at.
        const bool names_member = entry.kind != delvix::lister::ListingEntry::Kind::directory;
        if (names_member) {
            EXPECT_EQ(entry.member->name, members[entry.index].name);
        }
        made.emplace_back(entry_line, names_member ? entry.index : delvix::lister::NO_MEMBER);
    }
    made.emplace_back(std::string(delvix::lister::listing_footer()), delvix::lister::NO_MEMBER);
    std::string shown_directory, text;
    std::vector<std::string> directory_order{""};
    std::vector<size_t> seen(members.size(), 0);
    size_t last_in_directory = delvix::lister::NO_MEMBER;
    // Counts the rules seen so far. It is 1 between the opening and the closing rule, the only
    // place where a line without a member has to be a directory line.
    int rules = 0;
    for (const auto& [line, member_index] : made) {
        text += line;
        if (line[0] == '=') ++rules;
        if (member_index == delvix::lister::NO_MEMBER) {
            if (rules == 1 && line[0] != '=') {
                ASSERT_EQ(line.substr(line.size() - 2), "\\\n");
                shown_directory = line.substr(0, line.size() - 2);
                directory_order.push_back(shown_directory);
                // Archive order is only kept within one directory, so the comparison starts afresh
                // at each directory line.
                last_in_directory = delvix::lister::NO_MEMBER;
            }
            continue;
        }
        ASSERT_LT(member_index, members.size());
        const Member& m = members[member_index];
        ++seen[member_index];
        if (line[0] == '-') {
            // Takes what lies between the leading '-' and the " (" before the reason: "-A/n13.txt
            // (encrypted)" would give "A/n13.txt". Only the end of the path is compared, because a
            // control byte in the directory is shown as '?'.
            const std::string path = line.substr(1, line.find(" (") - 1);  // '?' for a control byte
            EXPECT_TRUE(path == m.name || path.ends_with("/" + m.name)) << line;
        } else {
            EXPECT_EQ(line.rfind(m.name + " ", 0), 0u) << line;
        }
        // Restates which of the directories above may have a line. Members of the others must turn
        // up while shown_directory is still empty, that is before the first directory line.
        const bool own_line = !m.directory.empty() && m.directory[0] != '=' && m.directory.find('\x01') == std::string::npos;
        EXPECT_EQ(shown_directory, own_line ? m.directory : "") << line;
        if (last_in_directory != delvix::lister::NO_MEMBER) {
            EXPECT_GT(member_index, last_in_directory);
        }
        last_in_directory = member_index;
    }
    // The step-by-step entries and the one-call text must agree byte for byte.
    EXPECT_EQ(text, delvix::lister::format_listing(c, "m.lzh"));
    // Counting the ones catches both a member left out and a member shown twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(members.size()));
    // Works out the expected order from the members alone. It starts with the top level, as
    // directory_order does, because that group comes first wherever its members lie in the
    // archive.
    std::vector<std::string> first_seen{""};
    for (const Member& m : members)
        if (m.directory == "A" || m.directory == "B/C" || m.directory == "E")
            if (std::find(first_seen.begin(), first_seen.end(), m.directory) == first_seen.end()) first_seen.push_back(m.directory);
    EXPECT_EQ(directory_order, first_seen);
}

TEST(Listing, EmptyArchiveHasNoMemberLines) {
    EXPECT_EQ(delvix::lister::format_listing(contents_of({}), "e.lzh"),
              "fv e.lzh  LZH 0 members\n"
              "Name                 Size       Packed     Method    CRC\n"
              "=====================================================================\n"
              "=====================================================================\n");
}

TEST(Listing, MembersThatWouldBeMisreadGetARefusedEntry) {
    // An ordinary name with a method that cannot be decoded: the name alone would be fine, so the
    // refusal comes from the method.
    Member unprintable = member("", "old.txt");
    unprintable.method = "reduce1";
    unprintable.decodable = false;
    std::string long_name(190, 'n');
    std::string long_dir(150, 'd');
    struct Case {
        Member m;
        std::string line;
    };
    // The reasons match what read_back would get wrong. A leading '=' would end the listing, a
    // leading '-' would mark a refusal and a blank would cut the name. A byte outside ASCII
    // matters only in first place, so "caf\xE9.txt" keeps its member line. The shown name has '-'
    // put in front and '?' for a blank or control byte.
    const Case cases[] = {
        {member("", "plain.txt"), "plain.txt            5          5          stored    ABCD"},
        {member("", "with space"), "-with?space (blank in name)"},
        {member("", "tab\there"), "-tab?here (control byte in name)"},
        {member("", "-dash"), "--dash (name begins with '-')"},
        {member("", "=equals"), "-=equals (name begins with '=')"},
        {member("", "\xE9t\xE9.txt"), "-\xE9t\xE9.txt (name begins with a byte outside ASCII)"},
        {member("", "caf\xE9.txt"), "caf\xE9.txt             5          5          stored    ABCD"},
        {member("", ""), "- (empty name)"},
        {member("d\x01r", "x.txt"), "-d?r/x.txt (control byte in directory)"},
        {member("=d", "x.txt"), "-=d/x.txt (directory begins with '=')"},
        {unprintable, "-old.txt (unsupported method reduce1)"},
        // Names and paths of any length are offered whole.
        {member("", long_name), long_name + " 5          5          stored    ABCD"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> lines = lines_of(delvix::lister::format_listing(contents_of({k.m}), "a.lzh"));
        ASSERT_GE(lines.size(), 5u) << k.line;
        // The entry is the last line before the closing rule. With one member that is index 3 of 5
        // lines, or index 4 of 6 when a directory line precedes it.
        const std::string& line = lines[lines.size() - 2];  // after any directory line
        EXPECT_EQ(line, k.line);
    }
    // A long directory and a long name stay whole on separate lines; the name runs over its column
    // and is followed by a single blank.
    std::vector<std::string> lines = lines_of(delvix::lister::format_listing(contents_of({member(long_dir, long_name)}), "a.lzh"));
    EXPECT_EQ(lines[3], long_dir + "\\");
    EXPECT_EQ(lines[4], long_name + " 5          5          stored    ABCD");
}

TEST(Listing, HeaderShowsControlBytesAsQuestionMarks) {
    // Holds two control bytes, 0x1B and 0x7F. Each is replaced by one '?', while the printable
    // "[1m" after the first is kept.
    std::string display = "we\x1b[1mird\x7f.lzh";
    std::vector<std::string> lines = lines_of(delvix::lister::format_listing(contents_of({}), display));
    EXPECT_EQ(lines[0], "fv we?[1mird?.lzh  LZH 0 members");
    lines = lines_of(delvix::lister::format_listing(contents_of({}), std::string(500, 'p')));
    EXPECT_EQ(lines[0], "fv " + std::string(500, 'p') + "  LZH 0 members");
}

// Every member that gets a member line must come back, through the reading above, as
// exactly its stored path; nothing else may come back as a member.
TEST(Listing, EveryMemberLineReadsBackAsItsStoredPath) {
    std::vector<std::string> files = {"nested.zip", "streamed.zip", "old_methods.zip", "small.arc", "pak_m10.pak",
                                      "nested.lzh", "level0.lzh",  "dirs.lzh",        "nested.zoo", "misc.zoo",
                                      "nested.arj", "dirs.arj",    "encrypted.arj"};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        ArchiveContents c = delvix::lister::read_archive_file(fixture_path(file));
        // Sets which methods can be decoded; the split into member lines and refused entries below
        // depends on it.
        delvix::decode::apply_method_table(c);
        ASSERT_NE(c.format, ArchiveFormat::none) << c.error;
        std::string listing = delvix::lister::format_listing(c, file);
        ReadBack back = read_back(listing);
        std::vector<std::string> expected;
        size_t refused = 0;
        for (const Member& m : c.members) {
            // Lists the member alone to learn whether it gets a member line. The check thus uses
            // the formatter's own decision and tests whether the whole listing, read back, agrees
            // with it.
            std::vector<std::string> one = lines_of(delvix::lister::format_listing(contents_of({m}), "x"));
            const std::string& line = one[one.size() - 2];
            if (line[0] == '-') {
                ++refused;
                continue;
            }
            expected.push_back(lister_test::path_of(m));
        }
        // The listing groups members by directory while c.members is in archive order, so both
        // sides are sorted before they are compared.
        std::sort(expected.begin(), expected.end());
        std::sort(back.members.begin(), back.members.end());
        EXPECT_EQ(back.members, expected);
        EXPECT_EQ(back.refused.size(), refused);
        for (const std::string& line : lines_of(listing)) {
            EXPECT_LE(line.size(), 200u);
            if (line[0] == '-') {
                // read_back looks for a backslash before it looks for '-', so one in a refused
                // entry would be taken for a directory line.
                EXPECT_EQ(line.find('\\'), std::string::npos) << line;
            }
        }
    }
}

TEST(Listing, ListArchiveStatusAndReasons) {
    test_support::TempDir dir;
    std::string out, error;
    test_support::write_file(dir.path + "/empty", "");
    test_support::write_file(dir.path + "/text.txt", "just some text\n");
    std::string zip = test_support::read_file(fixture_path("nested.zip"));
    // Half of the ZIP has lost the end record but still starts with readable members, which gives
    // a partial listing and status 3.
    test_support::write_file(dir.path + "/half.zip", zip.substr(0, zip.size() / 2));
    struct Case {
        std::string path;
        int status;
        std::string error_part;
    };
    const Case cases[] = {
        {fixture_path("nested.zoo"), 0, ""},
        {dir.path + "/half.zip", 3, "listing incomplete"},
        {dir.path + "/empty", 1, "empty file"},
        {dir.path + "/text.txt", 1, "not a ZIP, ARC, PAK, LZH, ZOO or ARJ archive"},
        {dir.path + "/missing", 1, "cannot open"},
        {dir.path, 1, "is a directory"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        // out and error are shared by the cases, so text left over from an earlier case would show
        // up in the checks below.
        EXPECT_EQ(list_archive(k.path, "shown", out, error), k.status);
        EXPECT_EQ(out.empty(), k.status == 1);
        if (k.status == 0) {
            EXPECT_EQ(error, "");
        } else {
            // The reason opens with the display path, not with the path that was read, and stays
            // on one line.
            EXPECT_EQ(error.find("shown: "), 0u) << error;
            EXPECT_NE(error.find(k.error_part), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
}

}  // namespace

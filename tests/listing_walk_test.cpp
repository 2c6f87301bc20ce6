// How the archive search walks a listing: header, '=' lines, directory lines, '-' entries,
// and each member line taken to the member listed at that place.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "search/archive_search.h"

using delvix::search::ListingStep;

namespace {

constexpr size_t NO = fv::NO_MEMBER;

void describe(const ListingStep& step, void* context) {
    std::string& out = *static_cast<std::string*>(context);
    if (step.kind == ListingStep::cannot_process) out += "cannot " + std::string(step.text) + "\n";
    else out += std::string(step.text) + " (" + std::string(step.name) + ") #" + std::to_string(step.index) + "\n";
}

std::string walk(const std::string& listing, const std::vector<size_t>& members) {
    std::string out;
    delvix::search::walk_listing(listing, members, describe, &out);
    return out;
}

// Every line names the member of its own line number, so a step shows which line it came from.
std::string walk(const std::string& listing) {
    std::vector<size_t> members;
    for (size_t i = 0; i < 64; ++i) members.push_back(i);
    return walk(listing, members);
}

// Members in directories that come and go, some of which cannot stand on a directory line,
// and names that make '-' entries or are skipped by the walk.
fv::ArchiveContents mixed_contents(size_t count) {
    std::mt19937 random(7);
    const char* directories[] = {"", "A", "B/C", "=bad", "D\x01", "e f"};
    fv::ArchiveContents contents;
    contents.format = fv::ArchiveFormat::zip;
    contents.complete = true;
    fv::Member m;
    m.method = "stored";
    m.crc_bits = 32;
    for (size_t i = 0; i < count; ++i) {
        if (random() % 4 == 0) m.directory = directories[random() % std::size(directories)];
        switch (random() % 8) {
            case 0: m.name = "with space"; break;
            case 1: m.name = "-dash" + std::to_string(i); break;
            case 2: m.name = "\xE9t\xE9" + std::to_string(i); break;
            default: m.name = std::to_string(i).insert(0, 1, 'n') + ".txt";
        }
        m.encrypted = random() % 10 == 0;
        m.size = i;
        m.packed = i;
        contents.members.push_back(m);
    }
    return contents;
}

struct MadeSteps {
    const fv::ArchiveContents& contents;
    std::string out;
    size_t mismatched = 0;  // member steps whose member is not the one at their index
};

void describe_made(const ListingStep& step, void* context) {
    auto& made = *static_cast<MadeSteps*>(context);
    describe(step, &made.out);
    if (step.kind != ListingStep::member) return;
    const fv::Member member = made.contents.members.at(step.index);
    if (!step.details || step.details->name != member.name || step.details->directory != member.directory ||
        step.details->size != member.size)
        ++made.mismatched;
}

}  // namespace

TEST(ListingWalk, AListingMadeLineByLineWalksAsItsText) {
    for (size_t count : {0, 1, 17, 200}) {
        SCOPED_TRACE(count);
        const fv::ArchiveContents contents = mixed_contents(count);
        fv::ListingLines lines;
        fv::start_listing(lines, contents, "M.ZIP");
        std::string text, line;
        std::vector<size_t> line_members;
        size_t member;
        while (fv::next_listing_line(lines, line, member)) {
            text += line;
            line_members.push_back(member);
        }
        MadeSteps made{contents, {}};
        delvix::search::walk_archive_listing(contents, "M.ZIP", describe_made, &made);
        EXPECT_EQ(made.out, walk(text, line_members));
        EXPECT_EQ(made.mismatched, 0u);
        if (count == 200) {
            EXPECT_NE(made.out.find("cannot -B/C/"), std::string::npos) << made.out;
            EXPECT_NE(made.out.find("B\\C\\n"), std::string::npos) << made.out;
        }
    }
}

TEST(ListingWalk, LinesAsTheArchiveSearchReadsThem) {
    struct Case {
        const char* listing;
        const char* steps;
    } cases[] = {
        {"fv T.PAK  PAK 9 members\n"
         "TITLE.TXT 1 1 stored -\n"  // before the '=' line: header
         "==================\n"
         "TOP.TXT x\n"
         "-SECRET.TXT (encrypted)\n"
         "NOBLANK\n"
         " LEADING.TXT x\n"
         "\xe9t\xe9.txt x\n"
         "a/b\\\n"
         "C.txt x\n"
         "e\\f\\\n"  // cut at the first backslash: e\ only
         "G.TXT x\r\n"
         "==================\n"
         "AFTER.TXT x\n",
         "TOP.TXT (TOP.TXT) #3\n"
         "cannot -SECRET.TXT\n"
         "a\\b\\C.txt (C.TXT) #9\n"
         "e\\G.TXT (G.TXT) #11\n"},
        // The last line is read without a line end; without an '=' line there are no members.
        {"=\nONE.TXT x", "ONE.TXT (ONE.TXT) #1\n"},
        {"ONE.TXT x\n", ""},
        {"", ""},
        // A backslash anywhere makes a directory line, also in a member or '-' line.
        {"=\nA.TXT x\\y\n-B\\C x\nD.TXT x\n", "-B\\D.TXT (D.TXT) #3\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.listing), c.steps) << c.listing;
    // Names of any length come whole.
    const std::string name(300, 'n');
    EXPECT_EQ(walk("=\n" + name + " 1 1 stored -\n"), name + " (" + std::string(300, 'N') + ") #1\n");
}

TEST(ListingWalk, MemberLinesWithoutAMemberAreSkipped) {
    // Two members of one name are each their own place in the listing.
    std::string listing = "=\nSAME.TXT x\nSAME.TXT x\nOTHER x\n=\n";
    EXPECT_EQ(walk(listing, {NO, 7, 4, NO, NO}), "SAME.TXT (SAME.TXT) #7\nSAME.TXT (SAME.TXT) #4\n");
}

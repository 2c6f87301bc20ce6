// How the archive search walks a listing: every member line and '-' entry of fv's text, in
// its order, as one step with the path the report shows and the member it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search/archive_search.h"

using delvix::search::ListingStep;

namespace {

// Members in directories that come and go, some of which cannot stand on a directory line,
// and names that make '-' entries.
delvix::lister::ArchiveContents mixed_contents(size_t count) {
    std::mt19937 random(7);
    const char* directories[] = {"", "A", "B/C", "=bad", "D\x01", "e f"};
    delvix::lister::ArchiveContents contents;
    contents.format = delvix::lister::ArchiveFormat::zip;
    contents.complete = true;
    delvix::lister::Member m;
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

struct Step {
    ListingStep::Kind kind;
    std::string text, name, reason, member_name;
    uint64_t member_size;
};

void keep(const ListingStep& step, void* context) {
    static_cast<std::vector<Step>*>(context)->push_back({step.kind, std::string(step.text), std::string(step.name),
                                                         std::string(step.reason), step.details ? step.details->name : "?",
                                                         step.details ? step.details->size : 0});
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

TEST(ListingWalk, StepsFollowTheListingLineByLine) {
    for (size_t count : {0, 1, 17, 200}) {
        SCOPED_TRACE(count);
        const delvix::lister::ArchiveContents contents = mixed_contents(count);
        std::vector<Step> steps;
        delvix::search::walk_archive_listing(contents, keep, &steps);

        // The lines between the rules: directory lines set the directory of the member lines
        // under them; every other line is the next step.
        const std::string text = delvix::lister::format_listing(contents, "M.ZIP");
        size_t pos = 0, rules = 0, next_step = 0;
        std::string directory;
        while (pos < text.size()) {
            const size_t end = text.find('\n', pos);
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line[0] == '=') ++rules;
            if (rules != 1 || line[0] == '=') continue;
            if (line.back() == '\\') {
                directory = line;
                std::replace(directory.begin(), directory.end(), '/', '\\');
                continue;
            }
            ASSERT_LT(next_step, steps.size()) << line;
            const Step& step = steps[next_step++];
            if (line[0] == '-') {
                EXPECT_EQ(step.kind, ListingStep::cannot_process) << line;
                EXPECT_EQ(step.text + " (" + step.reason + ")", line);
                continue;
            }
            const std::string name = line.substr(0, line.find(' '));
            EXPECT_EQ(step.kind, ListingStep::member) << line;
            EXPECT_EQ(step.text, directory + name);
            EXPECT_EQ(step.name, upper(name));
            EXPECT_EQ(step.member_name, name);
            EXPECT_EQ(std::stoull(line.substr(name.size())), step.member_size) << line;  // the size column
        }
        EXPECT_EQ(next_step, steps.size());
        if (count == 200) {
            EXPECT_EQ(rules, 2u);
            EXPECT_NE(text.find("\n-B/C/"), std::string::npos) << text;
            EXPECT_NE(text.find("\nB/C\\\n"), std::string::npos) << text;
        }
    }
}

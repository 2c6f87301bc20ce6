// An archive of thousands of members is searched on every processor with the report of one:
// members in listing order (the top first, then each directory, however the archive mixes
// them), damaged ones, members the filters turn away, entries that cannot be processed, a
// member with more found lines than are held, and a listing cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Directories take turns in runs of changing length, and top-level members come between
// them, so that the listing's order is not the archive's.
std::vector<StoredMember> many_members(size_t count) {
    const char* const dirs[] = {"DOCS/", "SRC/LIB/", "", "OLD/", "SRC/"};
    std::vector<StoredMember> members;
    for (size_t i = 0; i < count; ++i) {
        const std::string dir = dirs[(i / (1 + i % 5)) % 5];
        std::string name = dir + "F" + std::to_string(i) + (i % 13 == 0 ? ".BAK" : ".TXT");
        if (i % 211 == 7) name = dir + "my file" + std::to_string(i) + ".txt";   // cannot be processed
        if (i % 307 == 11) name = "BAD\x01" "DIR/F" + std::to_string(i) + ".TXT";  // listed at the top
        std::string data;
        for (size_t line = 0; line < i % 4; ++line)
            data += (i + line) % 3 == 0 ? "a needle in line " + std::to_string(line) + "\n" : "hay and more hay\n";
        members.push_back({name, data, i % 97 == 5});
    }
    std::string lines;
    for (int i = 0; i < 60000; ++i) lines += "needle, the line " + std::to_string(i) + "\n";
    members[members.size() / 2].data = lines;
    return members;
}

// The end record counts one entry more than the directory holds: the listing then comes
// from the local headers, and is cut short.
std::string with_miscounted_end(std::string zip) {
    const size_t end = zip.size() - 22;
    for (size_t field : {end + 8, end + 10}) {
        const unsigned n = (static_cast<unsigned char>(zip[field]) | static_cast<unsigned char>(zip[field + 1]) << 8) + 1;
        zip[field] = static_cast<char>(n & 0xFF);
        zip[field + 1] = static_cast<char>(n >> 8);
    }
    return zip;
}

struct Case {
    const char* archive;
    std::vector<std::string> options;
};

}  // namespace

TEST(BigArchive, EveryProcessorGivesTheOneProcessorReport) {
    TempDir t;
    const std::string zip = stored_zip(many_members(6000));
    write_file(t.path + "/big.zip", zip);
    write_file(t.path + "/cut.zip", with_miscounted_end(zip));
    const Case cases[] = {
        {"BIG.ZIP", {}},
        {"BIG.ZIP", {"-x", "*\\.bak"}},
        {"BIG.ZIP", {"-i", "*\\.zip", "-i", "f1*"}},
        {"BIG.ZIP", {"-f", "grep", "-x", "*\\.bak"}},
        {"BIG.ZIP", {"-f", "json"}},
        {"CUT.ZIP", {}},
        {"CUT.ZIP", {"-f", "grep"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"needle", c.archive});
        std::string where = "delvix";
        for (const std::string& a : args) where += " '" + a + "'";
        SCOPED_TRACE(where);
        std::vector<std::string> one_cpu = {"taskset", "-c", first_usable_cpu(), DELVIX_BIN};
        one_cpu.insert(one_cpu.end(), args.begin(), args.end());
        const RunResult one = run_capture(one_cpu, t.path);
        if (c.options.empty()) {
            EXPECT_GT(count_of(one.out, "->SEARCHING"), 5000u);
            EXPECT_GT(count_of(one.out, "\n-"), 20u) << "entries that cannot be processed";
            EXPECT_GT(count_of(one.err, "CRC"), 50u) << one.err.substr(0, 2000);
        }
        std::vector<std::string> all_cpus = {DELVIX_BIN};
        all_cpus.insert(all_cpus.end(), args.begin(), args.end());
        for (int run = 0; run < 2; ++run) {
            const RunResult many = run_capture(all_cpus, t.path);
            EXPECT_TRUE(same_text(steady(one.out), steady(many.out))) << "run " << run;
            EXPECT_TRUE(same_text(one.err, many.err)) << "run " << run;
            EXPECT_EQ(one.status, many.status) << "run " << run;
        }
    }
}

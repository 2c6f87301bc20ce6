/*
 * Runs the built lister as a separate process and checks what a caller sees: exit status, standard
 * output and standard error. Status 0 goes with a full listing, 3 with a listing cut short plus
 * one line of reason, and 1 with no listing. Inputs are fixtures, or small files written to a
 * temporary directory that also serves as the directory of the run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lister_test_support.h"
#include "tests/test_support.h"

namespace {

using lister_test::fixture_path;

// Counts newline characters, so a last line without one would not be counted.
size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(FvProgram, ExitStatusStdoutAndStderr) {
    test_support::TempDir dir;
    std::string arj = test_support::read_file(fixture_path("nested.arj"));
    // Taking off the 4-byte end marker leaves the members readable but the archive incomplete,
    // which is the case for status 3.
    test_support::write_file(dir.path + "/cut.arj", arj.substr(0, arj.size() - 4));
    test_support::write_file(dir.path + "/empty.zip", "");
    test_support::write_file(dir.path + "/notes.zip", "PK is not enough\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        bool listing;  // stdout holds a listing (else it is empty)
        size_t stderr_lines;
    };
    // Among the failures, stderr tells the kinds apart: one line for an archive that cannot be
    // listed, four for a wrong command line.
    const Case cases[] = {
        {{fixture_path("nested.lzh")}, 0, true, 0},
        {{fixture_path("misc.zoo")}, 0, true, 0},
        {{dir.path + "/cut.arj"}, 3, true, 1},
        {{dir.path + "/empty.zip"}, 1, false, 1},
        {{dir.path + "/notes.zip"}, 1, false, 1},
        {{dir.path + "/missing.zip"}, 1, false, 1},
        {{dir.path}, 1, false, 1},
        {{}, 1, false, 4},  // the usage
        {{"a.zip", "b.zip"}, 1, false, 4},
        {{"-x", "a.zip"}, 1, false, 4},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = {FV_BIN};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        SCOPED_TRACE(k.args.empty() ? "(no argument)" : k.args[0]);
        test_support::RunResult r = test_support::run_capture(argv, dir.path);
        EXPECT_EQ(r.status, k.status) << r.err;
        // rfind with position 0 only tests whether the output starts with "fv ", the opening of a
        // listing's title line.
        EXPECT_EQ(r.out.rfind("fv ", 0) == 0, k.listing) << r.out;
        if (!k.listing) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(count_lines(r.err), k.stderr_lines) << r.err;
    }
}

// A lone --help or --version is answered on standard output with status 0; among other
// words either is a wrong command line.
TEST(FvProgram, HelpAndVersionAlone) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts;  // empty: stdout stays empty
        size_t stderr_lines;
    };
    // Installed, the lister has another name, and says so.
    const std::string name = std::filesystem::path(FV_BIN).filename().string();
    const Case cases[] = {
        {{"--help"}, 0, "usage: " + name + " ARCHIVE ", 0},
        {{"--version"}, 0, name + " (delvix) " + DELVIX_VERSION + "\n", 0},
        {{"--help", "a.zip"}, 1, "", 4},
        {{"-t", "--version"}, 1, "", 1},   // an archive named --version, not there
        {{"-h"}, 1, "", 4},
    };
    test_support::TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::string> argv = {FV_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        test_support::RunResult r = test_support::run_capture(argv, dir.path);
        // stderr is attached to the failure message, as the reason for an unexpected status is
        // printed there.
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.out_starts.empty()) EXPECT_EQ(r.out, "");
        else EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts);
        EXPECT_EQ(count_lines(r.err), c.stderr_lines) << r.err;
    }
}

TEST(FvProgram, PrintsTheSameListingAsTheLibraryWithTheArgumentAsDisplayPath) {
    // Running in the fixture directory lets the bare file name serve as the argument, so the title
    // line shows it without a path.
    test_support::RunResult r = test_support::run_capture({FV_BIN, "nested.zip"}, std::string(TESTS_DIR) + "/lister_fixtures");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "fv nested.zip  ZIP 7 members");
    // The title, the column heads, two rules, 7 entries and 2 directory lines make 13.
    EXPECT_EQ(count_lines(r.out), 13u);
    EXPECT_EQ(r.err, "");
}

}  // namespace

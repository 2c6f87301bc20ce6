// A member's report is given only once its size and CRC are checked, however many of its
// lines are found, and nothing is written into the temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

using namespace test_support;

namespace {

// A text where every line holds the word: more found lines than a member's report holds.
std::string every_line_matches(size_t lines) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) text += "needle on line " + std::to_string(i) + "\n";
    return text;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

RunResult search_zip(TempDir& t, const std::string& zip_options) {
    make_dirs(t.path + "/tmp");
    RunResult z = run_capture({"sh", "-c", "zip -q " + zip_options + " big.zip big.txt && rm big.txt"}, t.path);
    EXPECT_EQ(z.status, 0) << z.err;
    RunResult r = run_capture({DELVIX_BIN, "needle", "*.ZIP", "tmp"}, t.path);
    EXPECT_TRUE(std::filesystem::is_empty(t.path + "/tmp"));
    return r;
}

}  // namespace

TEST(MemberReport, AMemberWithMoreFoundLinesThanAreHeldIsDecodedTwice) {
    const size_t lines = 300000;  // about 7 MB of found lines
    for (const char* options : {"-0", "-6"}) {
        TempDir t;
        write_file(t.path + "/big.txt", every_line_matches(lines));
        RunResult r = search_zip(t, options);
        EXPECT_EQ(count(r.out, "\n  needle on line "), lines) << options;
        EXPECT_NE(r.out.find("--->SEARCHING big.txt\n  needle on line 0\n"), std::string::npos);
        EXPECT_NE(r.out.find("  needle on line 299999\n====="), std::string::npos);
        EXPECT_NE(r.out.find("Expressions found:     \t300000\n"), std::string::npos);
        EXPECT_NE(r.out.find("Failed files:          \t0\n"), std::string::npos);
    }
}

TEST(MemberReport, NoLineOfADamagedMemberIsShownHoweverManyAreFound) {
    TempDir t;
    write_file(t.path + "/big.txt", every_line_matches(300000));
    make_dirs(t.path + "/tmp");
    ASSERT_EQ(run_capture({"zip", "-q", "-0", "big.zip", "big.txt"}, t.path).status, 0);
    // One byte near the end of the stored data: only the CRC can tell.
    std::string zip = read_file(t.path + "/big.zip");
    size_t at = zip.rfind("needle on line 299998");
    ASSERT_NE(at, std::string::npos);
    zip[at] = 'N';
    write_file(t.path + "/big.zip", zip);
    std::filesystem::remove(t.path + "/big.txt");
    RunResult r = run_capture({DELVIX_BIN, "needle", "*.ZIP", "tmp"}, t.path);
    EXPECT_EQ(count(r.out, "needle on line"), 0u);
    EXPECT_NE(r.out.find("\n!!!pkunzip -c  big.zip big.txt>tmp\\delvix2.$$$ FAILED!!!\n"), std::string::npos);
    EXPECT_NE(r.out.find("Files searched:        \t0\n"), std::string::npos);
    EXPECT_NE(r.out.find("Characters searched:   \t0\n"), std::string::npos);
    EXPECT_NE(r.out.find("Failed files:          \t1\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(t.path + "/tmp"));
}

TEST(MemberReport, AMemberFarLargerThanItsArchiveIsSearchedWithoutADiskFile) {
    TempDir t;
    // 64 MiB of zeros with one line at the end: deflated to about 64 KB.
    std::string text(64u << 20, '\0');
    text += "the needle after the zeros\n";
    write_file(t.path + "/big.txt", text);
    RunResult r = search_zip(t, "-9");
    EXPECT_NE(r.out.find("--->SEARCHING big.txt\n  the needle after the zeros\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Characters searched:   \t" + std::to_string(text.size() + 1) + "\n"), std::string::npos);
}

// Names from the disk, from archives and from the option file reach the report with
// terminal controls shown as '?' (ESC, DEL, every byte below 20h, C2 80 .. C2 9F).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;

namespace {

const std::string SEPARATOR = "\n===============================================================\n";

// The report between the parameters' rule and the summary's.
std::string body(const std::string& out) {
    const size_t start = out.find(SEPARATOR);
    const size_t end = out.find("===============================================================\n\nSUMMARY");
    if (start == std::string::npos || end == std::string::npos || end < start + SEPARATOR.size()) return out;
    return out.substr(start + SEPARATOR.size(), end - start - SEPARATOR.size());
}


TEST(ShownNames, AFileNameWithControls) {
    TempDir t;
    write_file(t.path + "/a\x1b[2Jb\xc2\x9b" "c\xc2\xa0.txt", "the needle\n");
    RunResult r = run_capture({delvix_bin(), "needle", "*.TXT"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r.out), "->SEARCHING a?[2Jb?c\xc2\xa0.txt\n  the needle\n");
}

TEST(ShownNames, ArchiveMemberNamesWithControls) {
    TempDir t;
    write_file(t.path + "/names.zip", stored_zip({{"in\xc2\x9b" "d.txt", "needle\n"},
                                                  {"e\x1b[31mx.txt", "needle\n"},
                                                  {"\x84kr\xc2\x80.txt", "needle\n"},
                                                  {"di\xc2\x9br/f.txt", "needle\n"}}));
    RunResult r = run_capture({delvix_bin(), "needle", "*.ZIP"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // A member line may hold C2 9B; a name with a byte below 20h can only be an entry that
    // cannot be processed, and its name is shown all the same.
    EXPECT_EQ(body(r.out), "==>ARCHIVE names.zip\n--->SEARCHING in?d.txt\n  needle\n"
                           "!!!Cannot process -e?[31mx.txt\n!!!Cannot process -\x84kr?.txt\n"
                           "--->SEARCHING di?r\\f.txt\n  needle\n");
    r = run_capture({fv_bin(), "names.zip"}, t.path);
    EXPECT_NE(r.out.find("\nin?d.txt             7          7          stored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n-e?[31mx.txt (control byte in name)\n-\x84kr?.txt (name begins"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\ndi?r\\\nf.txt "), std::string::npos) << r.out;
}

TEST(ShownNames, AnOptionFileWordWithEscInTheParameters) {
    TempDir t;
    write_file(t.path + "/a.txt", "needle\n");
    write_file(t.path + "/opts", "-x z\x1b[8mz\xc2\x9b -i *.TXT needle\x7f|needle *.TXT t\x1b" "mp\n");
    RunResult r = run_capture({delvix_bin(), "@opts"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(SEPARATOR)),
              "DELVIX10 SEARCH PARAMETERS\nOPTIONS:\n\t -i *.TXT\n\t -x Z?[8MZ?\nEXPRESSION:\tneedle?|needle"
              "\nFILE PATTERN:\t*.TXT\nTEMP PATH:\tt?mp");
}

}  // namespace

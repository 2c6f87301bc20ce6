/*
 * Table tests for split_file_pattern and set_temp_dir: each row passes one string with a fresh
 * output object and compares what the call stored there.
 */
#include <gtest/gtest.h>

#include "run/run_driver.h"

using namespace delvix::run;

// Only the last plus sign asks for recursion, so A++ keeps A+ as its name. In these rows an empty
// name becomes *.* after a directory but stays empty without one, as + alone shows.
TEST(RunDriver, SplitFilePattern) {
    struct Case {
        const char* pattern;  // already upper case
        const char* dir;
        const char* name;
        bool recurse;
    } cases[] = {
        {"DOCS\\", "DOCS\\", "*.*", false},
        {"DOCS\\*.TXT+", "DOCS\\", "*.TXT", true},
        {"*.C", "", "*.C", false},
        {"C:/DOCS/*.TXT", "C:\\DOCS\\", "*.TXT", false},
        {"+", "", "", true},
        {"", "", "", false},
        {"A++", "", "A+", true},
        {"A/B/", "A\\B\\", "*.*", false},
        {"/+", "\\", "*.*", true},
        {"C:*.TXT", "C:", "*.TXT", false},  // the drive stays with the directory
    };
    for (const Case& c : cases) {
        SearchTarget t;
        split_file_pattern(t, c.pattern);
        EXPECT_EQ(t.search_dir, c.dir) << c.pattern;
        EXPECT_EQ(t.search_name, c.name) << c.pattern;
        EXPECT_EQ(t.recurse, c.recurse) << c.pattern;
    }
}

// Slashes become backslashes, and one is added at the end unless present, so an empty text gives a
// lone backslash.
TEST(RunDriver, SetTempDir) {
    struct Case {
        const char* text;
        const char* dir;
    } cases[] = {
        {"c:/tmp", "c:\\tmp\\"},
        {"c:\\tmp\\", "c:\\tmp\\"},
        {"", "\\"},
        {"Work/Tmp", "Work\\Tmp\\"},
    };
    for (const Case& c : cases) {
        std::string dir;
        set_temp_dir(dir, c.text);
        EXPECT_EQ(dir, c.dir) << c.text;
    }
}

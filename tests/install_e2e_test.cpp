// `cmake --install` puts delvix and fv side by side, and the installed pair works from
// any directory: delvix runs the fv beside itself, never one on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_support.h"

using namespace test_support;

TEST(Install, InstalledPairWorksFromAnyDirectory) {
    TempDir prefix, work;
    RunResult installed = run_capture({"/usr/bin/env", "cmake", "--install", BUILD_DIR, "--prefix", prefix.path}, work.path);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_TRUE(std::filesystem::exists(prefix.path + "/bin/delvix"));
    ASSERT_TRUE(std::filesystem::exists(prefix.path + "/bin/fv"));

    std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/real/t.zip", work.path + "/t.zip");
    make_dirs(work.path + "/tmp");
    // PATH holds no fv at all.
    RunResult r = run_capture({prefix.path + "/bin/delvix", "x", "*.zip", "tmp"}, work.path, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("==>ARCHIVE t.zip\n--->SEARCHING t\\t.txt\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

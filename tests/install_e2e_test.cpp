// `cmake --install` puts delvix and the lister side by side, and the installed pair works
// from any directory: delvix decodes in process and never runs a lister from PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_support.h"

using namespace test_support;

TEST(Install, InstalledPairWorksFromAnyDirectory) {
    if (testing_installed_programs()) GTEST_SKIP() << "installs the built programs";
    TempDir prefix, work;
    // --strip as documented: the installed programs carry no symbol table.
    RunResult installed =
        run_capture({"/usr/bin/env", "cmake", "--install", BUILD_DIR, "--prefix", prefix.path, "--strip"}, work.path);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    for (const char* file : {"/bin/delvix", "/bin/delvix-fv", "/share/man/man1/delvix.1", "/share/man/man1/delvix-fv.1",
                             "/share/bash-completion/completions/delvix",
                             "/share/bash-completion/completions/delvix-fv"})
        EXPECT_TRUE(std::filesystem::exists(prefix.path + file)) << file;
    for (const char* program : {"/bin/delvix", "/bin/delvix-fv"}) {
        RunResult sections = run_capture({"readelf", "-S", "-W", prefix.path + program}, work.path);
        EXPECT_EQ(sections.status, 0) << sections.err;
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program << " is not stripped";
    }

    std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/real/t.zip", work.path + "/t.zip");
    make_dirs(work.path + "/tmp");
    // PATH holds no lister at all.
    RunResult r = run_capture({prefix.path + "/bin/delvix", "x", "*.zip", "tmp"}, work.path, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("==>ARCHIVE t.zip\n--->SEARCHING t\\t.txt\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    RunResult listed = run_capture({prefix.path + "/bin/delvix-fv", "-t", "t.zip"}, work.path, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "OK     t/t.txt\n");
}

// Running out of memory anywhere ends a run cleanly: what was reported is whole and is the
// beginning of the full report, the error stream ends with one line that says why, and
// the status is 1; never an abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // the sanitizers own operator new
#else
constexpr bool SANITIZED = false;
#endif

// A run without the failing library supplies the full report. The search is then repeated with
// more and more allocations allowed, pinned to one processor and unpinned, until it gets through;
// a run stopped before that may print only a beginning of that report.
TEST(RunMemory, AnAllocationThatFailsAnywhereEndsTheRunCleanly) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers replace operator new";
    TempDir t;
    const std::string fixtures = std::string(TESTS_DIR) + "/fixtures/archives/";
    make_dirs(t.path + "/docs/deep");
    for (const char* archive : {"all.zip", "all.lzh", "all.arj", "overlap.zoo", "trunc-mid.arc"})
        std::filesystem::copy_file(fixtures + archive, t.path + "/docs/" + archive);
    // Even numbers go to docs and odd ones to docs/deep; the first line grows from 0 to 7800
    // bytes, so the files differ widely in size.
    for (int i = 0; i < 40; ++i)
        write_file(t.path + (i % 2 ? "/docs/deep/" : "/docs/") + "f" + std::to_string(i) + ".txt",
                   std::string(200 * i, 'x') + "\na needle line\n");
    const std::vector<std::string> args = {DELVIX_BIN, "needle", "docs/*.*+"};
    const RunResult full = run_capture(args, t.path);
    ASSERT_EQ(full.status, 0) << full.err;
    const std::string report = steady(full.out);
    const std::string END = "delvix: out of memory\n";
    int ended_early = 0;
    bool completed = false;
    // Budgets from 0 to 16 are tried one by one and then grow by half (24, 36, 54), so early
    // allocations are covered closely without a run for each later one.
    for (long after = 0; !completed; after = after < 16 ? after + 1 : after * 3 / 2) {
        for (bool one_processor : {true, false}) {
            std::vector<std::string> argv = args;
            if (one_processor) argv.insert(argv.begin(), {"taskset", "-c", first_usable_cpu()});
            const RunResult r = run_capture(argv, t.path,
                                            {"LD_PRELOAD=" FAILING_NEW_LIB, "DELVIX_FAIL_NEW_AFTER=" + std::to_string(after)});
            SCOPED_TRACE("allocations allowed: " + std::to_string(after) + (one_processor ? ", one processor" : ""));
            if (r.status == 0) {
                EXPECT_TRUE(same_text(report, steady(r.out)));
                // Only the unpinned run, the second of the pair, ends the loop: a budget that is
                // enough on one processor may not be enough on several.
                completed = completed || !one_processor;
                continue;
            }
            ++ended_early;
            ASSERT_EQ(r.status, 1) << r.err;
            // Only the end of the error stream is compared, since other text may come before this
            // line.
            ASSERT_TRUE(r.err.ends_with(END)) << r.err;
            EXPECT_TRUE(report.starts_with(r.out)) << r.out;
        }
        ASSERT_LT(after, 100000000) << "the run never completed";
    }
    // Shows that the failing library took effect: without it the first budget would already
    // succeed and no run would end early.
    EXPECT_GT(ended_early, 10);
}

TEST(RunMemory, TheListerEndsCleanlyToo) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers replace operator new";
    const std::string archive = std::string(TESTS_DIR) + "/fixtures/archives/all.lzh";
    for (const char* mode : {"-l", "-t"}) {
        std::vector<std::string> args = {FV_BIN, archive};
        // In the first round no option is passed: -l only labels the plain listing in the trace.
        if (std::string(mode) == "-t") args.insert(args.begin() + 1, mode);
        const RunResult full = run_capture(args, "/");
        ASSERT_EQ(full.status, 0) << full.err;
        bool completed = false;
        for (long after = 0; !completed; after = after < 16 ? after + 1 : after * 3 / 2) {
            const RunResult r =
                run_capture(args, "/", {"LD_PRELOAD=" FAILING_NEW_LIB, "DELVIX_FAIL_NEW_AFTER=" + std::to_string(after)});
            SCOPED_TRACE(std::string(mode) + ", allocations allowed: " + std::to_string(after));
            if (r.status == 0) {
                EXPECT_EQ(r.out, full.out);
                completed = true;
                continue;
            }
            ASSERT_EQ(r.status, 1) << r.err;
            // Unlike the search above, the lister must write this line and nothing else to its
            // error stream.
            ASSERT_EQ(r.err, "fv: out of memory\n");
            EXPECT_TRUE(full.out.starts_with(r.out)) << r.out;
            ASSERT_LT(after, 100000000) << "the lister never completed";
        }
    }
}

}  // namespace

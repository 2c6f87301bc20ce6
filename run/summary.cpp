/*
 * Prints the closing table of a run from the shared totals, which must already hold the final
 * counts and both times.
 */
#include "run/summary.h"

#include "run/report.h"
#include "run/run_totals.h"

namespace delvix::run {

void print_summary() {
    // The %lu conversions take an unsigned long, which uint64_t need not be.
    auto lu = [](uint64_t v) { return static_cast<unsigned long>(v); };
    report::report("===============================================================\n");
    report::report("\nSUMMARY OF RESULTS\n");
    report::report("\nArchives searched:     \t%lu", lu(totals.archives_searched));
    report::report("\nFiles searched:        \t%lu", lu(totals.files_searched));
    report::report("\nCharacters searched:   \t%lu", lu(totals.characters_searched));
    report::report("\nExpressions found:     \t%lu", lu(totals.expressions_found));
    report::report("\nFiles excluded:        \t%lu", lu(totals.files_excluded));
    report::report("\nFailed files:          \t%lu", lu(totals.failed_files));
    // The 32-bit unsigned difference survives a wrap: start 4294967290 and end 4294967301, cut to
    // 5, give 11.
    report::report("\nTime taken (secs):     \t%lu",
                   lu(static_cast<uint32_t>(totals.end_time) - static_cast<uint32_t>(totals.start_time)));
}

}  // namespace delvix::run

#pragma once
#include <cstdint>
#include <ctime>

namespace delvix {

// Counters of one run: 64-bit, so that no archive or tree of any size makes them wrap.
struct RunTotals {
    uint64_t archives_searched = 0;
    uint64_t files_searched = 0;
    uint64_t characters_searched = 0;
    uint64_t expressions_found = 0;
    uint64_t files_excluded = 0;
    uint64_t failed_files = 0;
    uint64_t unsearched = 0;  // archives not listed, entries not processed: the line forms' exit status
    std::time_t start_time = 0;
    std::time_t end_time = 0;
};

extern RunTotals totals;

}  // namespace delvix

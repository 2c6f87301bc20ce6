#pragma once
#include <cstdint>
#include <ctime>

namespace delvix {

// Counters of one run. They are 32-bit and wrap silently, as the summary shows them.
struct RunTotals {
    uint32_t archives_searched = 0;
    uint32_t files_searched = 0;
    uint32_t characters_searched = 0;
    uint32_t expressions_found = 0;
    uint32_t files_excluded = 0;
    uint32_t failed_files = 0;
    std::time_t start_time = 0;
    std::time_t end_time = 0;
};

extern RunTotals totals;

}  // namespace delvix

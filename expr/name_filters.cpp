#include "expr/name_filters.h"

#include <new>

#include "expr/wild_match.h"
#include "run/report.h"
#include "run/run_totals.h"

namespace delvix::expr {

PatternList include_list;
PatternList exclude_list;

namespace {

void report_excluded(std::string_view name) {
    ++totals.files_excluded;
    report::report("!!!EXCLUDED: %s\n", report::printable_name(name).c_str());
}

}  // namespace

void append_pattern(PatternList& list, std::string pattern) {
    try {
        list.patterns.push_back(std::move(pattern));
    } catch (const std::bad_alloc&) {
        report::fail_with_usage(&list == &include_list ? "Cannot allocate memory for include option"
                                                       : "Cannot allocate memory for exclude option");
    }
}

bool is_excluded(std::string_view name) {
    for (const std::string& pattern : exclude_list.patterns) {
        if (wild_match(pattern, name)) {
            report_excluded(name);
            return true;
        }
    }
    return false;
}

bool is_included(std::string_view name) {
    if (include_list.patterns.empty()) return true;
    for (const std::string& pattern : include_list.patterns)
        if (wild_match(pattern, name)) return true;
    report_excluded(name);
    return false;
}

}  // namespace delvix::expr

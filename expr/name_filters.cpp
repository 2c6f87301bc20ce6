#include "expr/name_filters.h"

#include <new>

#include "expr/wild_match.h"

namespace delvix::expr {

PatternList include_list;
PatternList exclude_list;

bool append_pattern(PatternList& list, std::string pattern) {
    try {
        list.patterns.push_back(std::move(pattern));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool is_excluded(std::string_view name) {
    for (const std::string& pattern : exclude_list.patterns) {
        if (wild_match(pattern, name)) return true;
    }
    return false;
}

bool is_included(std::string_view name) {
    if (include_list.patterns.empty()) return true;
    for (const std::string& pattern : include_list.patterns)
        if (wild_match(pattern, name)) return true;
    return false;
}

}  // namespace delvix::expr

#include "expr/name_filters.h"

#include <new>

#include "expr/wild_match.h"

namespace delvix::expr {

bool append_pattern(PatternList& list, std::string pattern) {
    try {
        list.patterns.push_back(std::move(pattern));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool is_excluded(const PatternList& exclude, std::string_view name) {
    for (const std::string& pattern : exclude.patterns) {
        if (wild_match(pattern, name)) return true;
    }
    return false;
}

bool is_included(const PatternList& include, std::string_view name) {
    if (include.patterns.empty()) return true;
    for (const std::string& pattern : include.patterns)
        if (wild_match(pattern, name)) return true;
    return false;
}

}  // namespace delvix::expr

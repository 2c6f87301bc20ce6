#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace delvix::expr {

// Upper-case patterns in the order the options gave them.
struct PatternList {
    std::vector<std::string> patterns;
};

// Adds a pattern; false when there is no memory for it.
bool append_pattern(PatternList& list, std::string pattern);

// True when an exclude pattern matches the name.
bool is_excluded(const PatternList& exclude, std::string_view name);

// True when the include list is empty or one of its patterns matches.
bool is_included(const PatternList& include, std::string_view name);

}  // namespace delvix::expr

#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace delvix::expr {

// Upper-case patterns in the order the options gave them.
struct PatternList {
    std::vector<std::string> patterns;
};

extern PatternList include_list;
extern PatternList exclude_list;

// Adds a pattern; false when there is no memory for it.
bool append_pattern(PatternList& list, std::string pattern);

// True when an exclude pattern matches the name.
bool is_excluded(std::string_view name);

// True when the include list is empty or one of its patterns matches.
bool is_included(std::string_view name);

}  // namespace delvix::expr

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

// Adds a pattern; running out of memory ends the run with the list's own message.
void append_pattern(PatternList& list, std::string pattern);

// True when an exclude pattern matches the name; reports and counts it.
bool is_excluded(std::string_view name);

// True when the include list is empty or one of its patterns matches; a name turned
// away is reported and counted. Callers ask is_excluded first.
bool is_included(std::string_view name);

}  // namespace delvix::expr

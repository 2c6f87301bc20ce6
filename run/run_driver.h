#pragma once
#include <string>
#include <string_view>

namespace delvix::run {

// Where the search looks: the file pattern cut into its directory and name.
struct SearchTarget {
    std::string search_dir;   // empty, or ending in a backslash (or a bare drive "C:")
    std::string search_name;  // a DOS wildcard name such as "*.*"
    bool recurse = false;     // the pattern ended in '+'
};

// Fills the target from the upper-cased file pattern.
void split_file_pattern(SearchTarget& target, std::string_view upper_pattern);

// The temporary directory as reports name it: '/' to '\', and a backslash at the end; case as typed.
void set_temp_dir(std::string& dir, std::string_view text);

// One whole search run; returns the exit status of a completed run.
int run_search(int argc, char** argv);

}  // namespace delvix::run

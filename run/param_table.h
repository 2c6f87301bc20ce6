#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace delvix::run {

inline constexpr size_t MAX_PARAMS = 256;
// Option-file and listing lines are fetched with this limit: at most 254 characters a fetch.
inline constexpr size_t LISTING_LINE_LIMIT = 255;

// Every parameter of the run: the option file's words first, then the command line's.
struct ParamTable {
    std::vector<std::string> params;
};

// Fills the table from "@file" (when it is the first argument) and the arguments after it.
size_t collect_parameters(ParamTable& table, int argc, char** argv);

// Cuts a line into words at runs of "\n\r\t "; quotes have no meaning and stay. A word
// ends at a NUL byte: the rest of it is dropped. Stops adding when the table is full.
void add_words(ParamTable& table, std::string_view line);

}  // namespace delvix::run

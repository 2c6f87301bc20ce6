#pragma once
#include <cstddef>
#include <string>

#include "run/param_table.h"

namespace delvix::run {

extern std::string copy_file_name;  // the -o name as typed

// Reads the options at the front of the table (-i, -x, -o; the letter in either case,
// the value always the next parameter) and returns the index of the first parameter
// after them: the expression.
size_t parse_options(ParamTable& table);

}  // namespace delvix::run

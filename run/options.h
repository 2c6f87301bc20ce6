#pragma once
#include <cstddef>
#include <string>

#include "expr/name_filters.h"
#include "forms/output_form.h"
#include "run/param_table.h"

namespace delvix::run {

extern std::string copy_file_name;  // the -o name as typed
extern expr::PatternList include_patterns;  // -i, upper case, for the search's settings
extern expr::PatternList exclude_patterns;  // -x
extern forms::OutputForm output_form;       // -f; the report unless given
extern std::string output_form_name;        // the -f value as typed, empty when not given
extern unsigned nest_depth;                 // -z: 0 unless given
inline constexpr unsigned MAX_NEST_DEPTH = 16;

// Reads the options at the front of the table (-i, -x, -o, -f, -z; the letter in either case,
// the value always the next parameter) and returns the index of the first parameter
// after them: the expression.
size_t parse_options(ParamTable& table);

}  // namespace delvix::run

#include "run/options.h"

#include "expr/name_filters.h"
#include "expr/wild_match.h"
#include "platform/file_ops.h"
#include "platform/name_text.h"
#include "run/report.h"

namespace delvix::run {

std::string copy_file_name;
expr::PatternList include_patterns;
expr::PatternList exclude_patterns;
forms::OutputForm output_form = forms::OutputForm::report;
std::string output_form_name;
unsigned nest_depth = 0;

namespace {

void open_copy_file(const std::string& name) {
    copy_file_name = name;
    std::FILE* stream = nullptr;
    switch (platform::create_new_file(name, &stream)) {
        case platform::CreateResult::exists:
            report::fail_with_usage(report::format_text(
                "Output file '%s' already exists!\nDelete it or choose a new output file name", name.c_str()));
        case platform::CreateResult::failed:
            report::fail_with_usage(report::format_text("Cannot open output file '%s'", name.c_str()));
        case platform::CreateResult::created:
            break;
    }
    report::copy_file = stream;
    report::copy_on = true;
}

// A whole number from 0 to MAX_NEST_DEPTH, in plain decimal digits.
void set_nest_depth(const std::string& value) {
    unsigned depth = 0;
    bool valid = !value.empty() && value.size() <= 2;
    for (char c : value) {
        valid = valid && c >= '0' && c <= '9';
        depth = depth * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valid || depth > MAX_NEST_DEPTH)
        report::fail_with_usage(
            report::format_text("Invalid depth '%s' for option -z\nGive a whole number from 0 to %u", value.c_str(),
                                MAX_NEST_DEPTH));
    nest_depth = depth;
}

}  // namespace

size_t parse_options(ParamTable& table) {
    std::vector<std::string>& p = table.params;
    size_t i = 0;
    while (i < p.size() && !p[i].empty() && p[i][0] == '-') {
        unsigned char letter = p[i].size() > 1 ? expr::fold(static_cast<unsigned char>(p[i][1])) : 0;
        if (letter != 'I' && letter != 'X' && letter != 'O' && letter != 'F' && letter != 'Z')
            report::fail_with_usage(report::format_text("Unrecognised option '%s'", p[i].c_str()));
        // An option without its value cannot be followed by an expression either.
        if (i + 1 >= p.size()) report::fail_with_usage("You must specify an expression and filepattern");
        std::string& value = p[i + 1];
        if (letter == 'O') {
            open_copy_file(value);
        } else if (letter == 'F') {
            if (!forms::parse_output_form(value, output_form))
                report::fail_with_usage(report::format_text("Unknown output form '%s'", value.c_str()));
            output_form_name = value;
            report::set_line_form(output_form != forms::OutputForm::report);
        } else if (letter == 'Z') {
            set_nest_depth(value);
        } else {
            platform::to_upper(value);
            bool include = letter == 'I';
            if (!expr::append_pattern(include ? include_patterns : exclude_patterns, value))
                report::fail_with_usage(include ? "Cannot allocate memory for include option"
                                                : "Cannot allocate memory for exclude option");
        }
        i += 2;
    }
    return i;
}

}  // namespace delvix::run

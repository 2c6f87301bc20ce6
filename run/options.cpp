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

}  // namespace

size_t parse_options(ParamTable& table) {
    std::vector<std::string>& p = table.params;
    size_t i = 0;
    while (i < p.size() && !p[i].empty() && p[i][0] == '-') {
        unsigned char letter = p[i].size() > 1 ? expr::fold(static_cast<unsigned char>(p[i][1])) : 0;
        if (letter != 'I' && letter != 'X' && letter != 'O' && letter != 'F')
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

#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace delvix::forms {

// How the run shows what it finds: the report for a person, one line per found line for
// editors and scripts, or JSON Lines for programs.
enum class OutputForm { report, grep, json };

// What the lines of the grep and JSON forms need of the run.
struct FormShape {
    OutputForm form = OutputForm::report;
    bool colour = false;       // grep form on a terminal: names and separators in grep's colours
    std::string typed_dir;     // the file pattern's directory as the user typed it
    size_t search_dir_length = 0;  // the length of that directory in the paths the walk makes
};

// The form named by `word`, in either case; false for any other word.
bool parse_output_form(std::string_view word, OutputForm& form);

}  // namespace delvix::forms

#include "run/run_driver.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <cstdio>

#include "expr/matcher.h"
#include "expr/name_filters.h"
#include "forms/form_lines.h"
#include "platform/dos_names.h"
#include "platform/file_ops.h"
#include "platform/name_text.h"
#include "run/options.h"
#include "run/param_table.h"
#include "run/report.h"
#include "run/run_totals.h"
#include "run/summary.h"
#include "search/directory_walk.h"
#include "search/search_settings.h"

namespace delvix::run {

namespace {

constexpr const char* BANNER = "DELVIX10 - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives\n";
constexpr const char* MISSING_ARGUMENTS = "You must specify an expression and filepattern";

}  // namespace

void split_file_pattern(SearchTarget& target, std::string_view upper_pattern) {
    std::string text(upper_pattern);
    target.recurse = false;
    if (!text.empty() && text.back() == '+') {
        target.recurse = true;
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '/', '\\');
    if (!text.empty() && text.back() == '\\') {
        target.search_name = "*.*";
        target.search_dir = text;
        return;
    }
    size_t last = text.rfind('\\');
    if (last == std::string::npos) {
        target.search_dir.clear();
        target.search_name = text;
        // C:*.TXT: keep the drive with the directory, so that found names keep it and
        // the subdirectories are looked for on that drive, not in the name.
        if (platform::has_drive_prefix(text)) {
            target.search_dir = text.substr(0, 2);
            target.search_name = text.substr(2);
        }
    } else {
        target.search_name = text.substr(last + 1);
        target.search_dir = text.substr(0, last + 1);
    }
}

void set_temp_dir(std::string& dir, std::string_view text) {
    dir.assign(text);
    std::replace(dir.begin(), dir.end(), '/', '\\');
    if (dir.empty() || dir.back() != '\\') dir.push_back('\\');
}

namespace {

forms::FormShape line_form_shape(const SearchTarget& target, const std::string& typed_pattern) {
    forms::FormShape shape;
    shape.form = output_form;
    // Colour for a person at a terminal: not into the copy file, nor when NO_COLOR is set.
    const char* no_colour = std::getenv("NO_COLOR");
    shape.colour = output_form == forms::OutputForm::grep && isatty(STDOUT_FILENO) && !report::copy_on &&
                   !(no_colour && *no_colour);
    // Upper-casing and the '\\' for '/' keep the pattern's length: its directory as typed is
    // the same number of bytes at its front.
    shape.search_dir_length = target.search_dir.size();
    shape.typed_dir = typed_pattern.substr(0, std::min(target.search_dir.size(), typed_pattern.size()));
    return shape;
}

forms::SummaryCounts summary_counts() {
    return {totals.archives_searched, totals.files_searched,  totals.characters_searched,
            totals.expressions_found, totals.files_excluded, totals.failed_files};
}

// grep's statuses in its forms: 2 when something could not be searched, else 0 when a line
// was found and 1 when none was; the report's run that completes ends with 0.
int completed_status() {
    if (output_form == forms::OutputForm::report) return 0;
    if (totals.failed_files != 0 || totals.unsearched != 0) return 2;
    return totals.expressions_found != 0 ? 0 : 1;
}

// A lone --help or --version is answered on standard output; among other words either
// is a parameter like any other.
bool answered_alone(int argc, char** argv, int& status) {
    if (argc != 2) return false;
    std::string text;
    if (std::strcmp(argv[1], "--help") == 0) text = report::usage_text().substr(1) + "\n";
    else if (std::strcmp(argv[1], "--version") == 0) text = std::string("delvix ") + DELVIX_VERSION + "\n";
    else return false;
    status = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
    return true;
}

}  // namespace

int run_search(int argc, char** argv) {
    report::end_run_when_memory_runs_out();
    if (int status = 0; answered_alone(argc, argv, status)) return status;
    totals.start_time = platform::clock_seconds();
    // Written once the options have said whether the run has one.
    report::hold_banner(BANNER);
    // A pipe or file gets large writes; a terminal keeps its line buffering.
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    ParamTable table;
    size_t count = collect_parameters(table, argc, argv);
    if (count < 2) report::fail_with_usage(MISSING_ARGUMENTS);

    size_t expr_index = 0;
    if (table.params[0][0] == '-') expr_index = parse_options(table);
    report::show_banner();
    // The grep and JSON forms have no parameter echo and no summary: only what is found.
    const bool echoed = output_form == forms::OutputForm::report;
    auto header = [echoed](const char* format, const std::string& word) {
        if (echoed) report::report(format, word.c_str());
    };

    // The words echoed come from the command line or the option file: shown as names are.
    auto shown = [](const std::string& word) { return platform::printable_name(word); };
    if (echoed) report::report("DELVIX10 SEARCH PARAMETERS\nOPTIONS:");
    for (const std::string& p : include_patterns.patterns) header("\n\t -i %s", shown(p));
    for (const std::string& p : exclude_patterns.patterns) header("\n\t -x %s", shown(p));
    if (report::copy_on) header("\n\t -o %s", shown(copy_file_name));
    if (!output_form_name.empty()) header("\n\t -f %s", shown(output_form_name));
    if (nest_depth > 0) header("\n\t -z %s", std::to_string(nest_depth));

    if (count - expr_index < 2) report::fail_with_usage(MISSING_ARGUMENTS);

    const std::string& expression = table.params[expr_index];
    header("\nEXPRESSION:\t%s", shown(expression));
    std::string upper_expression = expression;
    platform::to_upper(upper_expression);
    expr::Matcher matcher;
    if (!expr::make_matcher(matcher, upper_expression))
        report::fail_with_usage("YOU HAVE MORE THAN 64 SUBEXPRESSIONS IN YOUR REGULAR EXPRESSION");

    const std::string& pattern = table.params[expr_index + 1];
    header("\nFILE PATTERN:\t%s", shown(pattern));
    std::string upper_pattern = pattern;
    platform::to_upper(upper_pattern);
    SearchTarget target;
    split_file_pattern(target, upper_pattern);

    search::SearchSettings settings;
    if (expr_index + 2 < count) {
        header("\nTEMP PATH:\t%s", shown(table.params[expr_index + 2]));
        set_temp_dir(settings.temp_dir, table.params[expr_index + 2]);
    }
    if (echoed) report::report("\n===============================================================\n");
    settings.shape = line_form_shape(target, pattern);

    struct stat copy {};
    if (report::copy_on && fstat(fileno(report::copy_file), &copy) == 0) {
        settings.has_copy = true;
        settings.copy_device = copy.st_dev;
        settings.copy_inode = copy.st_ino;
    }
    struct stat screen {};
    if (fstat(STDOUT_FILENO, &screen) == 0 && S_ISREG(screen.st_mode)) {
        settings.has_report_file = true;
        settings.report_device = screen.st_dev;
        settings.report_inode = screen.st_ino;
    }
    settings.include = include_patterns;
    settings.exclude = exclude_patterns;
    settings.nest_depth = nest_depth;
    // Nested archives and their found lines come and go in pieces of megabytes on every thread:
    // blocks that large are mapped and given back whole, so that freed ones do not stay in
    // each thread's heap and add up with the threads.
    if (nest_depth > 0) mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // One processor: everything on this thread, as fast as ever; more: a search thread on
    // each. The walk and the lister ahead of it wait much of the time (for room, for the
    // directories), and the walk works on units itself while it waits for room.
    const unsigned processors = platform::usable_processors();
    settings.threads = processors > 1 ? processors : 0;
    report::flush_report_on_signals();
    search::search_files(target.search_dir, target.search_name, target.recurse, matcher, settings, report::unit_writer());

    totals.end_time = platform::clock_seconds();
    if (output_form == forms::OutputForm::report) print_summary();
    if (output_form == forms::OutputForm::json) report::report_text(forms::json_summary_line(summary_counts()));
    report::flush_report();
    if (!report::close_copy_file()) {
        std::fprintf(stderr, "\ndelvix: cannot write the copy file: %s\n", std::strerror(errno));
        return report::fatal_status();
    }
    return completed_status();
}

}  // namespace delvix::run

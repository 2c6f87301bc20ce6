#include "run/run_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>

#include "expr/matcher.h"
#include "expr/name_filters.h"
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

constexpr const char* TITLE = "DELVIX10";
constexpr const char* NOTICE = " - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives";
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
    std::fprintf(stderr, "%s%s\n", TITLE, NOTICE);
    // A pipe or file gets large writes; a terminal keeps its line buffering.
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    ParamTable table;
    size_t count = collect_parameters(table, argc, argv);
    if (count < 2) report::fail_with_usage(MISSING_ARGUMENTS);

    size_t expr_index = 0;
    if (table.params[0][0] == '-') expr_index = parse_options(table);

    // The words echoed come from the command line or the option file: shown as names are.
    auto shown = [](const std::string& word) { return platform::printable_name(word); };
    report::report("DELVIX10 SEARCH PARAMETERS\nOPTIONS:");
    for (const std::string& p : include_patterns.patterns) report::report("\n\t -i %s", shown(p).c_str());
    for (const std::string& p : exclude_patterns.patterns) report::report("\n\t -x %s", shown(p).c_str());
    if (report::copy_on) report::report("\n\t -o %s", shown(copy_file_name).c_str());
    if (nest_depth > 0) report::report("\n\t -z %u", nest_depth);

    if (count - expr_index < 2) report::fail_with_usage(MISSING_ARGUMENTS);

    const std::string& expression = table.params[expr_index];
    report::report("\nEXPRESSION:\t%s", shown(expression).c_str());
    std::string upper_expression = expression;
    platform::to_upper(upper_expression);
    expr::Matcher matcher;
    if (!expr::make_matcher(matcher, upper_expression))
        report::fail_with_usage("YOU HAVE MORE THAN 64 SUBEXPRESSIONS IN YOUR REGULAR EXPRESSION");

    const std::string& pattern = table.params[expr_index + 1];
    report::report("\nFILE PATTERN:\t%s", shown(pattern).c_str());
    std::string upper_pattern = pattern;
    platform::to_upper(upper_pattern);
    SearchTarget target;
    split_file_pattern(target, upper_pattern);

    search::SearchSettings settings;
    if (expr_index + 2 < count) {
        report::report("\nTEMP PATH:\t%s", shown(table.params[expr_index + 2]).c_str());
        set_temp_dir(settings.temp_dir, table.params[expr_index + 2]);
    }
    report::report("\n===============================================================\n");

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
    // One processor: everything on this thread, as fast as ever; more: a thread on each but
    // one, which the walk keeps busy (it works on units too whenever enough are waiting).
    const unsigned processors = platform::usable_processors();
    settings.threads = processors > 1 ? processors - 1 : 0;
    report::flush_report_on_signals();
    search::search_files(target.search_dir, target.search_name, target.recurse, matcher, settings, report::unit_writer());

    totals.end_time = platform::clock_seconds();
    print_summary();
    report::flush_report();
    if (!report::close_copy_file()) {
        std::fprintf(stderr, "\ndelvix: cannot write the copy file: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace delvix::run

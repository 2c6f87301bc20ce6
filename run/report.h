#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "search/unit_report.h"

namespace delvix::report {

extern std::FILE* copy_file;  // opened by -o
extern bool copy_on;           // true exactly when copy_file is open

// Writes the formatted text to standard output, then the same text to the copy file.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same as report("%s", text), without formatting: the per-line path of the scanner.
void report_text(std::string_view text);

// The writer that the search gives its units to, in walk order: their text goes out as
// report() does, their error lines to the error stream, their counters into the run's
// totals, and a fatal error ends the run there.
search::ReportWriter unit_writer();

// Writes what is buffered for standard output and the copy; a write error ends the run
// (a closed pipe quietly).
void flush_report();

// Closes the copy file, when there is one; false, with errno, when its last write fails.
// Done under the report's lock, so that a signal's flush never meets a closed file.
bool close_copy_file();

// From here on, SIGINT, SIGTERM and SIGHUP write out what the report holds before they end the run.
void flush_report_on_signals();

// From here on, an allocation that fails anywhere ends the run cleanly: the report so far
// written out, "delvix: out of memory" on the error stream, exit status 1.
void end_run_when_memory_runs_out();

// The banner for the error stream (a static text), written by show_banner, or before a
// fatal error's message or the want of memory when that comes first; the line forms have none.
void hold_banner(const char* text);
void show_banner();

// The grep and JSON forms (on) end a run with exit status 2 when a fatal error, a write
// error or a want of memory ends it, and write no banner; the report (off) with 1.
void set_line_form(bool on);
int fatal_status();

// The usage text as fail_with_usage writes it: it begins with a newline and has none at its end.
std::string usage_text();

// "\aERROR: <message>" and the usage text on the error stream, then fatal_status().
[[noreturn]] void fail_with_usage(std::string_view message);

// The formatted message alone on the error stream, then fatal_status().
[[noreturn]] void fail_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a std::string: messages and command lines have no fixed length here.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace delvix::report

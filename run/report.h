#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace delvix::report {

extern std::FILE* copy_file;  // opened by -o
extern bool copy_on;           // true exactly when copy_file is open

// Writes the formatted text to standard output, then the same text to the copy file.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same as report("%s", text), without formatting: the per-line path of the scanner.
void report_text(std::string_view text);

// A name from a disk or an archive, with every control byte (below 20h, and 7Fh) shown
// as '?', so that no name can send escape sequences to the user's terminal.
std::string printable_name(std::string_view name);

// "\aERROR: <message>" and the usage text on the error stream, then exit status 1.
[[noreturn]] void fail_with_usage(std::string_view message);

// The formatted message alone on the error stream, then exit status 1.
[[noreturn]] void fail_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a std::string: messages and command lines have no fixed length here.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace delvix::report

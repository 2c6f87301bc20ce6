#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "search/search_settings.h"
#include "search/unit_report.h"

namespace delvix::search {

// A line sink that adds each found line to a unit's text, indented, up to HELD_LINES_LIMIT;
// past it the text is dropped and `dropped` set.
struct HeldLines {
    std::string* text = nullptr;
    size_t limit = HELD_LINES_LIMIT;
    bool dropped = false;
};
void hold_line(std::string_view line, void* held_lines);

// A line sink that prints each found line through the writer, in pieces of up to 64 KiB;
// flush what is left with flush_printed_lines.
struct PrintedLines {
    const ReportWriter* writer = nullptr;
    std::string pending;
};
void print_line(std::string_view line, void* printed_lines);
void flush_printed_lines(PrintedLines& printed);

}  // namespace delvix::search

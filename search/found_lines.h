#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "search/search_settings.h"
#include "search/unit_report.h"
#include "search/work_pipeline.h"

namespace delvix::search {

// A line sink that prints each found line through the writer, in pieces of up to 64 KiB;
// flush what is left with flush_printed_lines.
struct PrintedLines {
    const ReportWriter* writer = nullptr;
    std::string pending;
};
void print_line(std::string_view line, void* printed_lines);
void flush_printed_lines(PrintedLines& printed);

// A line sink that adds each found line, indented, to `text`, within the pipeline's budget
// for held lines, counting what the text takes in `held_bytes`: past the budget the lines are
// dropped and `dropped` set. held_lines() makes one for the unit's own text; with
// may_print, once the unit is at the head of the order its text so far is printed, and
// every line after it as it is found.
struct HeldLines {
    Unit* unit = nullptr;
    std::string* text = nullptr;
    size_t* held_bytes = nullptr;
    bool may_print = false;
    bool dropped = false;
    PrintedLines printed;
    bool printing() const { return printed.writer != nullptr; }
};
HeldLines held_lines(Unit& unit, bool may_print);
void hold_line(std::string_view line, void* held_lines);
// Whether the sink prints: it did, or may and its unit is now at the head of the order.
bool prints_now(HeldLines& held);
// Prints what is still pending.
void finish_held_lines(HeldLines& held);

// Takes `text` and the `bytes` of the budget it holds, from another sink of the same unit,
// into this one: printed when this one prints, else added to its text while the budget
// allows (else the sink drops its lines).
void take_held_text(HeldLines& held, std::string& text, size_t bytes);

}  // namespace delvix::search

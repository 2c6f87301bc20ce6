#include "search/found_lines.h"

#include <algorithm>

#include "search/report_lines.h"

namespace delvix::search {

namespace {

// Taken from the budget this much at a time, so that a unit with many lines seldom touches it.
constexpr size_t BUDGET_PIECE = 16 * 1024;

// Whether the unit may now print: it is at the head of the order, and what it holds is
// printed and its bytes given back.
bool start_printing(HeldLines& held) {
    Unit& unit = *held.unit;
    if (!held.may_print || !unit.pipeline || !unit.pipeline->at_head(unit)) return false;
    const ReportWriter& writer = unit.pipeline->writer();
    held.printed.writer = &writer;
    if (!held.text->empty()) writer.text(writer.context, *held.text);
    std::string().swap(*held.text);
    unit.pipeline->give_back_held_bytes(*held.held_bytes);
    *held.held_bytes = 0;
    held.spare = 0;
    return true;
}

}  // namespace

void print_line(std::string_view line, void* printed_lines) {
    auto& printed = *static_cast<PrintedLines*>(printed_lines);
    append_found_line(printed.pending, line);
    if (printed.pending.size() >= 64 * 1024) flush_printed_lines(printed);
}

void flush_printed_lines(PrintedLines& printed) {
    if (printed.pending.empty()) return;
    printed.writer->text(printed.writer->context, printed.pending);
    printed.pending.clear();
}

HeldLines held_lines(Unit& unit, bool may_print) {
    HeldLines held;
    held.unit = &unit;
    held.text = &unit.report.text;
    held.held_bytes = &unit.held_bytes;
    held.may_print = may_print;
    return held;
}

bool prints_now(HeldLines& held) { return held.printing() || start_printing(held); }

void hold_line(std::string_view line, void* held_lines) {
    auto& held = *static_cast<HeldLines*>(held_lines);
    if (prints_now(held)) {
        print_line(line, &held.printed);
        return;
    }
    if (held.dropped) return;
    const size_t need = line.size() + 3;
    if (held.spare < need) {
        Pipeline* pipeline = held.unit->pipeline;
        const size_t piece = std::max(need, BUDGET_PIECE);
        if (pipeline && !pipeline->take_held_bytes(piece)) {
            held.dropped = true;
            return;
        }
        *held.held_bytes += piece;
        held.spare += piece;
    }
    held.spare -= need;
    append_found_line(*held.text, line);
}

void finish_held_lines(HeldLines& held) {
    if (held.printing()) flush_printed_lines(held.printed);
    if (held.spare != 0 && held.unit->pipeline) {
        held.unit->pipeline->give_back_held_bytes(held.spare);
        *held.held_bytes -= held.spare;
    }
    held.spare = 0;
}

void take_held_text(HeldLines& held, std::string& text, size_t bytes) {
    if (prints_now(held)) {
        flush_printed_lines(held.printed);
        if (!text.empty()) held.printed.writer->text(held.printed.writer->context, text);
        if (held.unit->pipeline) held.unit->pipeline->give_back_held_bytes(bytes);
    } else {
        *held.text += text;
        *held.held_bytes += bytes;
    }
    std::string().swap(text);
}

}  // namespace delvix::search

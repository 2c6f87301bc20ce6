#include "search/found_lines.h"

#include <algorithm>

#include "search/report_lines.h"

namespace delvix::search {

namespace {

// Whether the unit may now print: it is at the head of the order, and what it holds is
// printed and its bytes given back. Once lines are dropped it never prints: it is read
// again when its turn comes.
bool start_printing(HeldLines& held) {
    Unit& unit = *held.unit;
    if (!held.may_print || held.dropped || !unit.pipeline || !unit.pipeline->at_head(unit)) return false;
    const ReportWriter& writer = unit.pipeline->writer();
    held.printed.writer = &writer;
    if (!held.text->empty()) writer.text(writer.context, *held.text);
    std::string().swap(*held.text);
    unit.pipeline->give_back_held_bytes(*held.held_bytes);
    *held.held_bytes = 0;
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

// Makes room for `more` bytes in the sink's text, counting what the string grows by (it
// grows as strings do, to twice its size) against the budget; false when it may not grow.
bool make_room(HeldLines& held, size_t more) {
    std::string& text = *held.text;
    const size_t capacity = text.capacity();
    if (text.size() + more <= capacity) return true;
    const size_t grown = std::max(text.size() + more, 2 * capacity);
    Pipeline* pipeline = held.unit->pipeline;
    if (pipeline && !pipeline->take_held_bytes(grown - capacity)) return false;
    *held.held_bytes += grown - capacity;
    text.reserve(grown);
    return true;
}

void hold_line(std::string_view line, void* held_lines) {
    auto& held = *static_cast<HeldLines*>(held_lines);
    if (prints_now(held)) {
        print_line(line, &held.printed);
        return;
    }
    if (held.dropped) return;
    if (!make_room(held, line.size() + 3)) {
        held.dropped = true;
        return;
    }
    append_found_line(*held.text, line);
}

void finish_held_lines(HeldLines& held) {
    if (held.printing()) flush_printed_lines(held.printed);
}

void take_held_text(HeldLines& held, std::string& text, size_t bytes) {
    Pipeline* pipeline = held.unit->pipeline;
    if (pipeline) pipeline->give_back_held_bytes(bytes);
    if (prints_now(held)) {
        flush_printed_lines(held.printed);
        if (!text.empty()) held.printed.writer->text(held.printed.writer->context, text);
    } else if (!held.dropped && make_room(held, text.size())) {
        *held.text += text;
    } else {
        held.dropped = true;
    }
    std::string().swap(text);
}

}  // namespace delvix::search

#include "search/found_lines.h"

#include "search/report_lines.h"

namespace delvix::search {

void hold_line(std::string_view line, void* held_lines) {
    auto& held = *static_cast<HeldLines*>(held_lines);
    if (held.dropped) return;
    if (held.text->size() + line.size() + 3 > held.limit) {
        held.dropped = true;
        return;
    }
    append_found_line(*held.text, line);
}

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

}  // namespace delvix::search

#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "expr/matcher.h"
#include "forms/output_form.h"
#include "search/search_settings.h"
#include "search/unit_report.h"

namespace delvix::search {

// The search's side of the grep and JSON forms: a unit in one of them writes its found
// lines with their file (and member) on each, and the walk's events as those forms show
// them, instead of the report's lines.

inline bool is_line_form(const SearchSettings& settings) { return settings.shape.form != forms::OutputForm::report; }

// A line sink of these forms: each found line, after its head (made once per file or
// member), goes to a unit's text up to `limit` (past it nothing is held and `dropped` is
// set), or, with a writer, through it in pieces of up to 64 KiB (flush_form_lines ends them).
struct FormLines {
    forms::OutputForm form = forms::OutputForm::grep;
    std::string head;
    std::string* text = nullptr;
    size_t limit = HELD_LINES_LIMIT;
    bool dropped = false;
    const ReportWriter* writer = nullptr;
    std::string pending;
    const expr::Matcher* coloured = nullptr;  // on a terminal: the matches are coloured
};
// Lines with this head that are held in `text`; for printing, copy it and set writer instead.
FormLines held_form_lines(const SearchSettings& settings, const expr::Matcher& matcher, std::string head,
                          std::string* text);
void hold_form_line(std::string_view line, void* form_lines);
void print_form_line(std::string_view line, void* form_lines);
void flush_form_lines(FormLines& lines);
// One found line with the head of lines (their text, limit and writer aside) added to out.
void append_form_line(std::string& out, const FormLines& lines, std::string_view line);

// The head of a plain file's found lines, and of an archive member's.
std::string file_found_head(const forms::FormShape& shape, std::string_view dos_path);
std::string member_found_head(const forms::FormShape& shape, std::string_view archive_path,
                              std::string_view member_path);

// What one event of the walk adds in these forms: text for standard output, a line for
// the error stream.
struct FormNotice {
    std::string text;
    std::string errors;
};
FormNotice failed_member_notice(const forms::FormShape& shape, std::string_view archive_path,
                                std::string_view member_path, std::string_view reason);
// entry_path: the entry's path in the archive, without the listing's '-'.
FormNotice cannot_process_notice(const forms::FormShape& shape, std::string_view archive_path,
                                 std::string_view entry_path, std::string_view reason);
// An archive that could not be listed, or whose listing was cut short.
FormNotice unlisted_notice(const forms::FormShape& shape, std::string_view archive_path, std::string_view reason);
FormNotice excluded_notice(const forms::FormShape& shape, std::string_view name);
// A file gone since its folder was listed: on the error stream in both forms, as in the report.
std::string vanished_line(const forms::FormShape& shape, std::string_view dos_path);

}  // namespace delvix::search

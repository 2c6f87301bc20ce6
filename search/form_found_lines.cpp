/*
 * Turns found lines and walk events into the grep and JSON output forms. Both line sinks build
 * their output with append_form_line, which joins a prepared head to the line. hold_form_line
 * gathers into a unit's text; once that overflows, it ignores further lines and the caller must
 * search again with a printing copy. print_form_line collects output in pending and needs
 * flush_form_lines after the last line. The notices for failed, unprocessable and unlisted items
 * all go through problem_notice.
 */
#include "search/form_found_lines.h"

#include "forms/form_lines.h"

namespace delvix::search {

namespace {

using forms::OutputForm;

// A member's reason in these forms, as one line on the error stream (grep) or one object (JSON).
FormNotice problem_notice(const forms::FormShape& shape, std::string_view type, std::string_view archive_path,
                          std::string_view member, bool has_member, std::string_view reason) {
    const std::string path = forms::shown_path(shape, archive_path);
    FormNotice notice;
    // Just one of the two strings is filled, depending on the form. The type appears in the JSON
    // object alone, and has_member tells a problem with the archive itself from one with a member
    // whose path is empty.
    if (shape.form == OutputForm::json)
        notice.text = forms::json_problem_line(type, path, member, has_member, reason);
    else
        notice.errors = forms::grep_error_line(has_member ? forms::member_name(path, member) : path, reason);
    return notice;
}

}  // namespace

void append_form_line(std::string& out, const FormLines& lines, std::string_view line) {
    // JSON is tested first, so its lines stay uncoloured even when coloured is set.
    if (lines.form == OutputForm::json)
        forms::append_json_match(out, lines.head, line);
    else if (lines.coloured)
        forms::append_coloured_grep_line(out, lines.head, line, expr::matched_spans(*lines.coloured, line));
    else
        forms::append_grep_line(out, lines.head, line);
}

FormLines held_form_lines(const SearchSettings& settings, const expr::Matcher& matcher, std::string head,
                          std::string* text) {
    FormLines lines;
    lines.form = settings.shape.form;
    lines.head = std::move(head);
    lines.text = text;
    // The allowance starts from what text already holds: with 100 bytes present, the limit is 100
    // + HELD_LINES_LIMIT.
    lines.limit = text->size() + HELD_LINES_LIMIT;
    // This keeps a pointer, so the matcher must outlive these lines and their copies.
    if (settings.shape.colour) lines.coloured = &matcher;
    return lines;
}

void hold_form_line(std::string_view line, void* form_lines) {
    auto& lines = *static_cast<FormLines*>(form_lines);
    // Without this, a later and shorter line could still fit and leave a gap in the output.
    if (lines.dropped) return;
    const size_t before = lines.text->size();
    append_form_line(*lines.text, lines, line);
    // The formatted length is known only after appending, so an overflow is undone by cutting back
    // to the old size. The text never ends in part of a line, and a result of exactly limit bytes
    // is kept.
    if (lines.text->size() > lines.limit) {
        lines.text->resize(before);
        lines.dropped = true;
    }
}

void print_form_line(std::string_view line, void* form_lines) {
    auto& lines = *static_cast<FormLines*>(form_lines);
    append_form_line(lines.pending, lines, line);
    if (lines.pending.size() >= 64 * 1024) flush_form_lines(lines);
}

void flush_form_lines(FormLines& lines) {
    // With nothing pending the writer is not called, so a file without found lines writes nothing
    // and a second flush has no effect.
    if (lines.pending.empty()) return;
    lines.writer->text(lines.writer->context, lines.pending);
    lines.pending.clear();
}

std::string file_found_head(const forms::FormShape& shape, std::string_view dos_path) {
    const std::string path = forms::shown_path(shape, dos_path);
    if (shape.form == OutputForm::json) return forms::json_match_head(path, {}, false);
    return forms::grep_head(shape, path, {}, false);
}

std::string member_found_head(const forms::FormShape& shape, std::string_view archive_path,
                              std::string_view member_path) {
    const std::string path = forms::shown_path(shape, archive_path);
    if (shape.form == OutputForm::json) return forms::json_match_head(path, member_path, true);
    return forms::grep_head(shape, path, member_path, true);
}

FormNotice failed_member_notice(const forms::FormShape& shape, std::string_view archive_path,
                                std::string_view member_path, std::string_view reason) {
    return problem_notice(shape, "failed", archive_path, member_path, true, reason);
}

FormNotice cannot_process_notice(const forms::FormShape& shape, std::string_view archive_path,
                                 std::string_view entry_path, std::string_view reason) {
    return problem_notice(shape, "cannot_process", archive_path, entry_path, true, reason);
}

FormNotice unlisted_notice(const forms::FormShape& shape, std::string_view archive_path, std::string_view reason) {
    return problem_notice(shape, "failed", archive_path, {}, false, reason);
}

FormNotice excluded_notice(const forms::FormShape& shape, std::string_view name) {
    FormNotice notice;
    // In the grep form both strings stay empty, so an exclusion leaves no trace there.
    if (shape.form == OutputForm::json) notice.text = forms::json_excluded_line(name);
    return notice;
}

std::string vanished_line(const forms::FormShape& shape, std::string_view dos_path) {
    return forms::grep_error_line(forms::shown_path(shape, dos_path), "vanished before it could be searched");
}

}  // namespace delvix::search

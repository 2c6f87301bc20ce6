#include "search/file_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include "search/directory_handles.h"
#include "search/form_found_lines.h"
#include "search/found_lines.h"
#include "search/report_lines.h"
#include "search/text_scanner.h"

namespace delvix::search {

namespace {

// The report's own copy, or the file standard output writes to: never searched.
bool is_the_report(const struct stat& st, const SearchSettings& settings) {
    return (settings.has_copy && st.st_dev == settings.copy_device && st.st_ino == settings.copy_inode) ||
           (settings.has_report_file && st.st_dev == settings.report_device && st.st_ino == settings.report_inode);
}

// The grep and JSON forms: the same search, each found line with its path.
void scan_in_line_form(Unit& unit, const FileToSearch& file, int fd, const expr::Matcher& matcher,
                       const SearchSettings& settings) {
    UnitReport& r = unit.report;
    FormLines lines = held_form_lines(settings, matcher, file_found_head(settings.shape, file.dos_path), &r.text);
    ScanCounts counts = scan_descriptor(fd, matcher, hold_form_line, &lines);
    close_search_file(fd);
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!lines.dropped) return;
    r.text.clear();
    lines.text = nullptr;
    unit.print_again = [file, &matcher, lines = std::move(lines)](Unit& again, const ReportWriter& writer) {
        const int fd2 = open_search_file(*file.dir, file.name);
        if (fd2 < 0) return;
        FormLines printed = lines;
        printed.writer = &writer;
        ScanCounts counts2 = scan_descriptor(fd2, matcher, print_form_line, &printed);
        close_search_file(fd2);
        flush_form_lines(printed);
        again.report.counts.characters = counts2.characters;
        again.report.counts.found = counts2.lines_found;
    };
}

void search_file(Unit& unit, const FileToSearch& file, const expr::Matcher& matcher, const SearchSettings& settings) {
    UnitReport& r = unit.report;
    struct stat st {};
    const int fd = open_search_file(*file.dir, file.name, &st);
    const int open_error = errno;
    if (fd >= 0 && is_the_report(st, settings)) {
        close_search_file(fd);
        return;
    }
    if (fd < 0 && vanished(open_error)) {  // deleted or replaced since the walk listed it
        r.errors = is_line_form(settings) ? vanished_line(settings.shape, file.dos_path)
                                          : vanished_reason_line(file.dos_path);
        return;
    }
    if (!is_line_form(settings)) r.text = searching_file_line(file.dos_path);
    r.counts.files = 1;
    if (fd < 0 && out_of_descriptors(open_error)) {
        r.fatal = FatalKind::plain;
        r.fatal_message = out_of_descriptors_message(file.dos_path);
        return;
    }
    if (fd < 0) {
        r.fatal = FatalKind::with_usage;
        r.fatal_message = cannot_open_message(file.dos_path);
        return;
    }
    if (is_line_form(settings)) {
        scan_in_line_form(unit, file, fd, matcher, settings);
        return;
    }
    HeldLines held{&r.text, r.text.size() + HELD_LINES_LIMIT, false};
    ScanCounts counts = scan_descriptor(fd, matcher, hold_line, &held);
    close_search_file(fd);
    r.counts.characters = counts.characters;
    r.counts.found = counts.lines_found;
    if (!held.dropped) return;
    // Too many found lines to hold: the file is read again when its turn comes, and what
    // that reading finds is what is counted.
    r.text = searching_file_line(file.dos_path);
    unit.print_again = [file, &matcher](Unit& again, const ReportWriter& writer) {
        const int fd2 = open_search_file(*file.dir, file.name);
        if (fd2 < 0) return;
        PrintedLines printed{&writer, {}};
        ScanCounts counts2 = scan_descriptor(fd2, matcher, print_line, &printed);
        close_search_file(fd2);
        flush_printed_lines(printed);
        again.report.counts.characters = counts2.characters;
        again.report.counts.found = counts2.lines_found;
    };
}

}  // namespace

std::unique_ptr<Unit> text_file_unit(FileToSearch file, const expr::Matcher& matcher, const SearchSettings& settings) {
    auto unit = std::make_unique<Unit>();
    unit->work = [file = std::move(file), &matcher, &settings](Unit& self) {
        search_file(self, file, matcher, settings);
    };
    return unit;
}

}  // namespace delvix::search

/*
 * Builds the report's fixed lines as strings and writes nothing itself: each function returns a
 * new string, and the caller picks the stream. Names go through printable_name before the fixed
 * text is added around them, so the markers and line ends here reach the output unaltered. No
 * state is kept between calls, so they may come in any order.
 */
#include "search/report_lines.h"

#include "search/unit_report.h"

namespace delvix::search {

namespace {

// Named in a failed member's line, as the file the member would have been extracted into;
// no such file is made.
constexpr std::string_view MEMBER_FILE = "delvix2.$$$";

// Copies a first because two string_views cannot be added with +; the string returned lets callers
// go on with + to append the rest.
std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    out.append(b);
    return out;
}

}  // namespace

std::string searching_file_line(std::string_view dos_path) {
    return "->SEARCHING " + printable_name(dos_path) + "\n";
}

std::string searching_member_line(std::string_view member_path) {
    return "--->SEARCHING " + printable_name(member_path) + "\n";
}

std::string excluded_line(std::string_view name) { return "!!!EXCLUDED: " + printable_name(name) + "\n"; }

std::string archive_line(std::string_view path) { return "==>ARCHIVE " + printable_name(path) + "\n"; }

// The newline in front sets the message off from whatever was written before it.
std::string lister_failed_line(std::string_view path) {
    return "\n!!!FV.COM not found or failed on '" + printable_name(path) + "'!!!\n";
}

std::string listing_cut_short_line(std::string_view path) {
    return "\n!!!FV.COM listing of '" + printable_name(path) + "' cut short by damage!!!\n";
}

std::string lister_reason_line(std::string_view error) { return "fv: " + printable_name(error) + "\n"; }

std::string cannot_process_line(std::string_view entry) { return "!!!Cannot process " + printable_name(entry) + "\n"; }

std::string cannot_process_reason_line(std::string_view archive_path, std::string_view entry,
                                       std::string_view reason) {
    // Archive, separator and entry are made one string before the printable_name call; A.ZIP and
    // B.TXT give "delvix: A.ZIP: B.TXT: " and then the reason, which is passed through
    // printable_name too.
    return "delvix: " + printable_name(joined(archive_path, ": ") + std::string(entry)) + ": " +
           printable_name(reason) + "\n";
}

std::string failed_member_line(std::string_view prefix, std::string_view archive_path, std::string_view member_path,
                               std::string_view temp_dir) {
    std::string command(prefix);
    command += ' ';
    command += archive_path;
    command += ' ';
    command += member_path;
    command += '>';
    command += temp_dir;
    command += MEMBER_FILE;
    return "\n!!!" + printable_name(command) + " FAILED!!!\n";
}

std::string failed_member_reason_line(std::string_view archive_path, std::string_view member_path,
                                      std::string_view reason) {
    // The decoder's reason is given as it is.
    return "delvix: " + printable_name(joined(archive_path, ": ") + std::string(member_path)) + ": " +
           std::string(reason) + "\n";
}

// Unlike the other messages this one has no newline at its end, so the caller must supply what
// follows.
std::string cannot_open_message(std::string_view dos_path) { return "Cannot open '" + printable_name(dos_path) + "'"; }

// The leading \a sounds the terminal's bell.
std::string out_of_descriptors_message(std::string_view path) {
    return "\aERROR: Too many open files to open '" + printable_name(path) + "'\n";
}

std::string vanished_reason_line(std::string_view dos_path) {
    return "delvix: " + printable_name(dos_path) + ": vanished before it could be searched\n";
}

std::string unrecognised_archive_message(std::string_view path) {
    return "\nUnrecognised archive '" + printable_name(path) + "'\n";
}

}  // namespace delvix::search

#pragma once
#include <string>
#include <string_view>

namespace delvix::search {

// Every line of the report, for standard output or the error stream, as the search writes
// it. Names from a disk or an archive are shown through printable_name.

// "->SEARCHING <path>": a plain file is searched.
std::string searching_file_line(std::string_view dos_path);

// "--->SEARCHING <path>": an archive member is searched.
std::string searching_member_line(std::string_view member_path);

// "  <line>": a found line, as it follows its file's or member's line.
inline void append_found_line(std::string& text, std::string_view line) {
    text.append("  ", 2);
    text.append(line);
    text.push_back('\n');
}

// "!!!EXCLUDED: <name>": a name turned away by the include or exclude patterns.
std::string excluded_line(std::string_view name);

// "==>ARCHIVE <path>": an archive is listed.
std::string archive_line(std::string_view path);

// The lister's failure on an archive, which is skipped.
std::string lister_failed_line(std::string_view path);

// An archive whose listing was cut short by damage: the members before it were searched,
// any after it cannot be; the reason is on the error stream as the lister's.
std::string listing_cut_short_line(std::string_view path);

// The lister's reason for it, on the error stream.
std::string lister_reason_line(std::string_view error);

// "!!!Cannot process <entry>": a listing entry, with its leading '-', that is not searched.
std::string cannot_process_line(std::string_view entry);

// Its reason on the error stream; entry without its '-'.
std::string cannot_process_reason_line(std::string_view archive_path, std::string_view entry,
                                       std::string_view reason);

// A damaged member: the command line of the DOS archiver that would have extracted it into
// the temporary directory (prefix such as "pkunzip -c"; temp_dir empty or ending in a
// backslash), and "FAILED".
std::string failed_member_line(std::string_view prefix, std::string_view archive_path, std::string_view member_path,
                               std::string_view temp_dir);

// Its reason on the error stream, as the decoder gave it.
std::string failed_member_reason_line(std::string_view archive_path, std::string_view member_path,
                                      std::string_view reason);

// The messages that end the run: a file that cannot be opened (given with the usage text),
// and an archive whose extension names no format.
std::string cannot_open_message(std::string_view dos_path);
// A file or directory that could not be opened for want of descriptors, even after waiting.
std::string out_of_descriptors_message(std::string_view path);

// On the error stream: a file gone (or turned into something else) since its folder was listed.
std::string vanished_reason_line(std::string_view dos_path);
std::string unrecognised_archive_message(std::string_view path);

}  // namespace delvix::search

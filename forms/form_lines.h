#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expr/wild_match.h"

#include "forms/output_form.h"

namespace delvix::forms {

// The pieces of the grep and JSON forms' lines, from names and texts as the search has them.

// A path as the walk makes it (the search directory upper-cased, '\\' between
// directories) as these forms show it: the directory as typed, '/' between the
// directories below it, and the names as stored.
std::string shown_path(const FormShape& shape, std::string_view dos_path);

// "PATH{MEMBER}": a member named in its archive. An archive inside an archive is named by
// giving this name as the outer one.
std::string member_name(std::string_view archive_name, std::string_view member);

// The grep form's head of each found line: "NAME:" (NAME a path or a member's name), in
// grep's colours when the shape has them.
std::string grep_head(const FormShape& shape, std::string_view path, std::string_view member, bool has_member);

// "HEAD" TEXT "\n".
inline void append_grep_line(std::string& out, std::string_view head, std::string_view text) {
    out.append(head);
    out.append(text);
    out.push_back('\n');
}

// The same with the matched stretches of TEXT in grep's colour of a match.
void append_coloured_grep_line(std::string& out, std::string_view head, std::string_view text,
                               const std::vector<expr::MatchSpan>& matches);

// "delvix: NAME: REASON\n" for the error stream; NAME and REASON shown as names are.
std::string grep_error_line(std::string_view name, std::string_view reason);

// The JSON form's head of each found line: {"type":"match","path":P,"member":M,"text":
// (M null for a plain file); append_json_match ends the object and the line.
std::string json_match_head(std::string_view path, std::string_view member, bool has_member);
void append_json_match(std::string& out, std::string_view head, std::string_view text);

// {"type":TYPE,"path":P,"member":M,"reason":R}: a failed member (member given) or an
// archive that could not be listed ("member":null), an entry that cannot be processed.
std::string json_problem_line(std::string_view type, std::string_view path, std::string_view member, bool has_member,
                              std::string_view reason);

// {"type":"excluded","name":N}: a file or member name the include or exclude patterns turned away.
std::string json_excluded_line(std::string_view name);

struct SummaryCounts {
    uint64_t archives = 0, files = 0, characters = 0, found = 0, excluded = 0, failed = 0;
};
// {"type":"summary",...}: the run's counters, the last line of the JSON form.
std::string json_summary_line(const SummaryCounts& counts);

}  // namespace delvix::forms

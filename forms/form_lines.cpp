#include "forms/form_lines.h"

#include <algorithm>

#include "forms/json_text.h"
#include "platform/name_text.h"

namespace delvix::forms {

namespace {

// grep's default colours (GREP_COLORS fn=35, se=36), each closed by erasing to the line's
// end as grep does, so that a background colour never runs on.
constexpr std::string_view NAME_COLOUR = "\33[35m\33[K";
constexpr std::string_view SEPARATOR_COLOUR = "\33[36m\33[K";
constexpr std::string_view MATCH_COLOUR = "\33[01;31m\33[K";
constexpr std::string_view END_COLOUR = "\33[m\33[K";

void append_coloured(std::string& out, std::string_view colour, std::string_view text) {
    out.append(colour);
    out.append(text);
    out.append(END_COLOUR);
}

void append_json_field(std::string& out, std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, value);
}

void append_json_member(std::string& out, std::string_view member, bool has_member) {
    if (has_member)
        append_json_field(out, "member", member);
    else
        out += ",\"member\":null";
}

}  // namespace

std::string shown_path(const FormShape& shape, std::string_view dos_path) {
    const size_t typed = std::min(shape.search_dir_length, dos_path.size());
    std::string path = shape.typed_dir;
    path.append(dos_path.substr(typed));
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(shape.typed_dir.size()), path.end(), '\\', '/');
    return path;
}

std::string member_name(std::string_view archive_name, std::string_view member) {
    std::string name(archive_name);
    name += '{';
    name += member;
    name += '}';
    return name;
}

std::string grep_head(const FormShape& shape, std::string_view path, std::string_view member, bool has_member) {
    const std::string shown_file = platform::printable_name(path);
    const std::string shown_member = has_member ? platform::printable_name(member) : std::string();
    if (!shape.colour) {
        std::string head = has_member ? member_name(shown_file, shown_member) : shown_file;
        head += ':';
        return head;
    }
    std::string head;
    append_coloured(head, NAME_COLOUR, shown_file);
    if (has_member) {
        append_coloured(head, SEPARATOR_COLOUR, "{");
        append_coloured(head, NAME_COLOUR, shown_member);
        append_coloured(head, SEPARATOR_COLOUR, "}");
    }
    append_coloured(head, SEPARATOR_COLOUR, ":");
    return head;
}

void append_coloured_grep_line(std::string& out, std::string_view head, std::string_view text,
                               const std::vector<expr::MatchSpan>& matches) {
    out.append(head);
    size_t at = 0;
    for (const expr::MatchSpan& m : matches) {
        out.append(text.substr(at, m.begin - at));
        append_coloured(out, MATCH_COLOUR, text.substr(m.begin, m.end - m.begin));
        at = m.end;
    }
    out.append(text.substr(at));
    out.push_back('\n');
}

std::string grep_error_line(std::string_view name, std::string_view reason) {
    return "delvix: " + platform::printable_name(name) + ": " + platform::printable_name(reason) + "\n";
}

std::string json_match_head(std::string_view path, std::string_view member, bool has_member) {
    std::string head = "{\"type\":\"match\"";
    append_json_field(head, "path", path);
    append_json_member(head, member, has_member);
    head += ",\"text\":";
    return head;
}

void append_json_match(std::string& out, std::string_view head, std::string_view text) {
    out.append(head);
    append_json_string(out, text);
    out += "}\n";
}

std::string json_problem_line(std::string_view type, std::string_view path, std::string_view member, bool has_member,
                              std::string_view reason) {
    std::string line = "{\"type\":";
    append_json_string(line, type);
    append_json_field(line, "path", path);
    append_json_member(line, member, has_member);
    append_json_field(line, "reason", reason);
    line += "}\n";
    return line;
}

std::string json_excluded_line(std::string_view name) {
    std::string line = "{\"type\":\"excluded\"";
    append_json_field(line, "name", name);
    line += "}\n";
    return line;
}

std::string json_summary_line(const SummaryCounts& c) {
    std::string line = "{\"type\":\"summary\"";
    const std::pair<std::string_view, uint64_t> fields[] = {
        {"archives_searched", c.archives},     {"files_searched", c.files},   {"characters_searched", c.characters},
        {"expressions_found", c.found},        {"files_excluded", c.excluded}, {"failed_files", c.failed}};
    for (const auto& [key, value] : fields) {
        line += ",\"";
        line += key;
        line += "\":";
        line += std::to_string(value);
    }
    line += "}\n";
    return line;
}

}  // namespace delvix::forms

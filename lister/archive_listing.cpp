#include "lister/archive_listing.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "lister/hex_digits.h"
#include "platform/name_text.h"
#include "lister/format_readers.h"
#include "platform/dos_names.h"

namespace delvix::lister {

namespace {

constexpr size_t NAME_WIDTH = 20;
constexpr size_t NUMBER_WIDTH = 10;
constexpr size_t METHOD_WIDTH = 9;
constexpr std::string_view RULE =
    "=====================================================================";
constexpr std::string_view TITLES = "Name                 Size       Packed     Method    CRC";

std::string_view format_name(ArchiveFormat format) {
    const FormatInfo* info = format_info(format);
    return info ? info->listing_name : "none";
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Text shown inside a line: as printable_name shows it; in a '-' entry blanks and
// backslashes become '?' too, so the entry stays one word and is never taken for a directory.
std::string shown(std::string_view text, bool in_entry) {
    std::string out = delvix::platform::printable_name(text);
    if (in_entry)
        for (char& c : out)
            if (c == ' ' || c == '\\') c = '?';
    return out;
}

// Why a directory cannot stand on a directory line: the line would break or end the listing.
// Lines have no length limit: names of any length are offered.
std::string directory_problem(std::string_view directory) {
    if (directory.empty()) return "";
    for (unsigned char c : directory)
        if (is_control(c)) return "control byte in directory";
    if (directory.front() == '=') return "directory begins with '='";
    return "";
}

// The text and blanks after it up to width, and always one blank.
void append_padded(std::string& line, std::string_view text, size_t width) {
    line += text;
    line.append(text.size() < width ? width + 1 - text.size() : 1, ' ');
}

void append_number(std::string& line, uint64_t value, size_t width) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    append_padded(line, std::string_view(digits, static_cast<size_t>(end - digits)), width);
}

void append_member_line(std::string& line, const Member& member) {
    append_padded(line, delvix::platform::printable_name(member.name), NAME_WIDTH);
    if (member.size_known) append_number(line, member.size, NUMBER_WIDTH);
    else append_padded(line, "-", NUMBER_WIDTH);
    append_number(line, member.packed, NUMBER_WIDTH);
    append_padded(line, member.method.empty() ? std::string_view("-") : member.method, METHOD_WIDTH);
    if (member.crc_bits == 32) line += hex_digits(member.crc, 8);
    else if (member.crc_bits == 16) line += hex_digits(member.crc & 0xFFFF, 4);
    else line += '-';
}

// Why a member cannot be given as a member line, or empty when it can.
std::string entry_problem(const Member& member) {
    std::string dir = directory_problem(member.directory);
    if (!dir.empty()) return dir;
    const std::string& name = member.name;
    if (name.empty()) return "empty name";
    for (unsigned char c : name) {
        if (c == ' ') return "blank in name";
        if (is_control(c)) return "control byte in name";
    }
    auto first = static_cast<unsigned char>(name.front());
    if (first < 0x21 || first > 0x7E) return "name begins with a byte outside ASCII";
    if (first == '-' || first == '=') return std::string("name begins with '") + name.front() + "'";
    if (member.encrypted) return "encrypted";
    if (!member.decodable) return "unsupported method " + member.method;
    return "";
}

}  // namespace

void note_damage(ArchiveContents& contents, std::string_view reason) {
    if (contents.damage.empty()) contents.damage = std::string(reason);
    contents.complete = false;
}

void set_member_path(Member& member, std::string_view stored) {
    // DOS tools store '\' between directories, others '/': both separate. An absolute path
    // or a drive is dropped, as every extractor does; nothing is written anyway.
    if (!delvix::platform::has_drive_prefix(stored) && (stored.empty() || stored.front() != '/') &&
        stored.find('\\') == std::string_view::npos && stored.find("//") == std::string_view::npos) {
        // Already in its final form, as most paths are: cut where the name begins.
        const size_t cut = stored.rfind('/');
        if (cut == std::string_view::npos) {
            member.name.assign(stored);
            member.directory.clear();
        } else {
            member.name.assign(stored.substr(cut + 1));
            member.directory.assign(stored.substr(0, cut));
        }
        return;
    }
    std::string path;
    path.reserve(stored.size());
    size_t from = 0;
    if (delvix::platform::has_drive_prefix(stored)) from = 2;
    for (size_t i = from; i < stored.size(); ++i) {
        char c = stored[i] == '\\' ? '/' : stored[i];
        if (c == '/' && (path.empty() || path.back() == '/')) continue;  // leading or repeated
        path.push_back(c);
    }
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) {
        member.name = path;
        member.directory.clear();
    } else {
        member.name.assign(path, cut + 1);
        member.directory.assign(path, 0, cut);
    }
}

void start_entries(ListingEntries& entries, const ArchiveContents& contents) {
    entries = ListingEntries();
    entries.contents = &contents;
    const MemberTable& table = contents.members;

    // Directories are numbered in the order of their first member, which is the order of the
    // listing. Entries that cannot be listed stay with their directory when it can be shown,
    // since their line carries the whole path anyway; the others go to the top.
    entries.directory_runs.assign(table.directory_count(), NO_MEMBER);
    std::vector<size_t> last_run(table.directory_count(), NO_MEMBER);  // of every directory
    size_t group_before = NO_MEMBER;
    uint32_t directory_before = MemberTable::TOP, group = MemberTable::TOP;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (group_before == NO_MEMBER || it.directory_number() != directory_before) {
            directory_before = it.directory_number();
            group = directory_problem(table.directory(directory_before)).empty() ? directory_before : MemberTable::TOP;
        }
        if (group == group_before) {
            ++entries.runs.back().count;
            continue;
        }
        size_t run = entries.runs.size();
        entries.runs.push_back({it.index(), 1, NO_MEMBER});
        if (last_run[group] == NO_MEMBER) entries.directory_runs[group] = run;
        else entries.runs[last_run[group]].next = run;
        last_run[group] = run;
        group_before = group;
    }
    entries.member = table.begin();
}

namespace {

// Makes the next run of the directory the current one; false when it has no more.
bool next_run(ListingEntries& entries) {
    entries.run = entries.run == NO_MEMBER ? entries.directory_runs[entries.directory] : entries.runs[entries.run].next;
    if (entries.run == NO_MEMBER) return false;
    const ListingEntries::Run& run = entries.runs[entries.run];
    // Reading on is cheaper than reading from the start of the member's block when the run
    // begins just after the member before (directories that take turns).
    const size_t at = entries.member.index();
    if (at < run.first && run.first - at <= run.first % MemberTable::BLOCK + 1) {
        while (entries.member.index() < run.first) ++entries.member;
    } else if (at != run.first) {
        entries.member = entries.contents->members.iterator_at(run.first);
    }
    entries.left_in_run = run.count;
    return true;
}

}  // namespace

void member_entry(const MemberTable& table, size_t directory, const MemberTable::const_iterator& at,
                  ListingEntry& entry) {
    const Member& listed = *at;
    entry.member = &listed;
    entry.index = at.index();
    entry.directory = directory == MemberTable::TOP ? std::string_view() : table.directory(static_cast<uint32_t>(directory));
    entry.reason = entry_problem(listed);
    entry.path.clear();
    if (entry.reason.empty()) {
        entry.kind = ListingEntry::Kind::member;
    } else {
        entry.kind = ListingEntry::Kind::cannot_process;
        entry.path = shown(full_path(listed), true);
    }
}

bool next_entry(ListingEntries& entries, ListingEntry& entry) {
    if (entries.member_given) {
        entries.member_given = false;
        ++entries.member;
        --entries.left_in_run;
    }
    const MemberTable& table = entries.contents->members;
    for (;;) {
        if (entries.left_in_run > 0) {
            member_entry(table, entries.directory, entries.member, entry);
            entries.member_given = true;
            return true;
        }
        if (next_run(entries)) continue;
        entries.run = NO_MEMBER;
        // The next directory with members of its own: one whose members all went to the top
        // has no entry.
        while (++entries.directory < entries.directory_runs.size() && entries.directory_runs[entries.directory] == NO_MEMBER) {
        }
        if (entries.directory >= entries.directory_runs.size()) return false;
        entry = ListingEntry();
        entry.kind = ListingEntry::Kind::directory;
        entry.directory = table.directory(static_cast<uint32_t>(entries.directory));
        return true;
    }
}

std::string listing_header(const ArchiveContents& contents, std::string_view display_path) {
    size_t count = contents.members.size();
    std::string header = "fv " + shown(display_path, false) + "  " + std::string(format_name(contents.format)) + " " +
                         std::to_string(count) + (count == 1 ? " member" : " members") +
                         (contents.complete ? "" : ", incomplete") + "\n";
    header.append(TITLES).push_back('\n');
    header.append(RULE).push_back('\n');
    return header;
}

void append_entry_line(std::string& text, const ListingEntry& entry) {
    switch (entry.kind) {
        case ListingEntry::Kind::directory:
            text.append(delvix::platform::printable_name(entry.directory)).push_back('\\');
            break;
        case ListingEntry::Kind::member:
            append_member_line(text, *entry.member);
            break;
        case ListingEntry::Kind::cannot_process:
            text += '-';
            text += entry.path;
            text += " (";
            text += entry.reason;
            text += ')';
            break;
    }
    text.push_back('\n');
}

std::string_view listing_footer() {
    static const std::string footer = std::string(RULE) + "\n";
    return footer;
}

std::string format_listing(const ArchiveContents& contents, std::string_view display_path) {
    std::string out = listing_header(contents, display_path);
    ListingEntries entries;
    ListingEntry entry;
    start_entries(entries, contents);
    while (next_entry(entries, entry)) append_entry_line(out, entry);
    out += listing_footer();
    return out;
}

bool overlaps_another(const ArchiveContents& contents, size_t index) {
    return std::binary_search(contents.overlapping.begin(), contents.overlapping.end(), index);
}

ListingOutcome listing_outcome(const ArchiveContents& contents, std::string_view display_path, std::string& error) {
    error.clear();
    if (contents.format == ArchiveFormat::none) {
        error = std::string(display_path) + ": " + contents.error;
        return ListingOutcome::no_archive;
    }
    if (contents.complete) return ListingOutcome::complete;
    error = std::string(display_path) + ": listing incomplete: " + contents.damage;
    return ListingOutcome::cut_short;
}

}  // namespace delvix::lister

#include "lister/archive_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "lister/file_bytes.h"
#include "platform/dos_names.h"
#include "lister/format_readers.h"

namespace fv {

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

// Text shown inside a line: control bytes become '?'; in a '-' entry blanks and
// backslashes do too, so the entry stays one word and is never taken for a directory.
std::string shown(std::string_view text, bool in_entry) {
    std::string out(text);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (is_control(u) || (in_entry && (u == ' ' || u == '\\'))) c = '?';
    }
    return out;
}

std::string full_path(const Member& member) {
    return member.directory.empty() ? member.name : member.directory + "/" + member.name;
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

void append_hex(std::string& line, uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) line += "0123456789ABCDEF"[(value >> shift) & 0xF];
}

void append_member_line(std::string& line, const Member& member) {
    append_padded(line, member.name, NAME_WIDTH);
    if (member.size_known) append_number(line, member.size, NUMBER_WIDTH);
    else append_padded(line, "-", NUMBER_WIDTH);
    append_number(line, member.packed, NUMBER_WIDTH);
    append_padded(line, member.method.empty() ? std::string_view("-") : member.method, METHOD_WIDTH);
    if (member.crc_bits == 32) append_hex(line, member.crc, 8);
    else if (member.crc_bits == 16) append_hex(line, member.crc & 0xFFFF, 4);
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

void append_entry_line(std::string& line, const Member& member, const std::string& reason) {
    line += '-';
    line += shown(full_path(member), true);
    line += " (";
    line += reason;
    line += ')';
}

}  // namespace

void note_damage(ArchiveContents& contents, std::string_view reason) {
    if (contents.damage.empty()) contents.damage = std::string(reason);
    contents.complete = false;
}

void set_member_path(Member& member, std::string_view stored) {
    // DOS tools store '\' between directories, others '/': both separate. An absolute path
    // or a drive is dropped, as every extractor does; nothing is written anyway.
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
        member.name = path.substr(cut + 1);
        member.directory = path.substr(0, cut);
    }
}

namespace {

// A reading too damaged to name any member is no listing at all.
ArchiveContents finish_reading(ArchiveContents contents) {
    if (!contents.damage.empty()) contents.complete = false;
    if (!contents.complete && contents.members.empty()) {
        std::string what(format_name(contents.format));
        std::string damage = contents.damage;
        contents = ArchiveContents();
        contents.error = "damaged " + what + " archive, no member could be read: " + damage;
        contents.damage = damage;
    }
    return contents;
}

constexpr std::string_view NOT_AN_ARCHIVE = "not a ZIP, ARC, PAK, LZH, ZOO or ARJ archive";

// Enough of the start of a file for every format's test of its first header.
constexpr uint64_t HEAD_LEN = 64 * 1024;

bool starts_like_chained_format(std::string_view head) {
    return looks_like_zoo(head) || looks_like_arj(head) || looks_like_lzh(head) || looks_like_arc(head);
}

// Reads a whole descriptor, as far as it goes: a read error ends it.
bool read_whole(int fd, std::string& bytes) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

ArchiveContents read_archive(std::string_view bytes) {
    ArchiveContents contents;
    if (bytes.empty()) {
        contents.error = "empty file";
        return contents;
    }
    // Headers at the start first; a ZIP found only by its end record comes last, since
    // any other archive may hold a stored ZIP near its end.
    if (looks_like_zip_start(bytes)) contents = read_zip(bytes);
    else if (looks_like_zoo(bytes)) contents = read_zoo(bytes);
    else if (looks_like_arj(bytes)) contents = read_arj(bytes);
    else if (looks_like_lzh(bytes)) contents = read_lzh(bytes);
    else if (looks_like_arc(bytes)) contents = read_arc(bytes);
    else if (looks_like_zip_end(bytes)) contents = read_zip(bytes);
    else {
        contents.error = std::string(NOT_AN_ARCHIVE);
        return contents;
    }
    return finish_reading(std::move(contents));
}

ArchiveContents read_archive_fd(int fd) {
    ArchiveContents contents;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        contents.error = std::string("cannot read: ") + std::strerror(errno);
        return contents;
    }
    if (S_ISDIR(st.st_mode)) {
        contents.error = "is a directory";
        return contents;
    }
    if (!S_ISREG(st.st_mode)) {
        std::string bytes;
        if (!read_whole(fd, bytes)) contents.error = std::string("cannot read: ") + std::strerror(errno);
        else contents = read_archive(bytes);
        return contents;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        contents.error = "empty file";
        return contents;
    }
    // A ZIP is read where its headers are; the chained formats, whose headers run through
    // the whole file, are read whole. Neither is mapped: a file that shrinks meanwhile is
    // only shorter.
    FileBytes file(fd, size);
    std::string head = slice(file, 0, std::min(size, HEAD_LEN));
    if (head.empty()) {
        contents.error = std::string("cannot read: ") + std::strerror(errno ? errno : EIO);
        return contents;
    }
    if (looks_like_zip_start(head)) return finish_reading(read_zip(file));
    if (starts_like_chained_format(head)) {
        std::string bytes;
        if (lseek(fd, 0, SEEK_SET) != 0 || !read_whole(fd, bytes)) {
            contents.error = std::string("cannot read: ") + std::strerror(errno);
            return contents;
        }
        return read_archive(bytes);
    }
    if (looks_like_zip_end(file)) return finish_reading(read_zip(file));
    contents.error = std::string(NOT_AN_ARCHIVE);
    return contents;
}

ArchiveContents read_archive_file(const std::string& host_path) {
    int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ArchiveContents contents;
        contents.error = std::string("cannot open: ") + std::strerror(errno);
        return contents;
    }
    ArchiveContents contents = read_archive_fd(fd);
    close(fd);
    return contents;
}

void start_listing(ListingLines& lines, const ArchiveContents& contents, std::string_view display_path) {
    lines = ListingLines();
    lines.contents = &contents;
    const MemberTable& table = contents.members;
    size_t count = table.size();
    lines.header = "fv " + shown(display_path, false) + "  " + std::string(format_name(contents.format)) + " " +
                   std::to_string(count) + (count == 1 ? " member" : " members") +
                   (contents.complete ? "" : ", incomplete") + "\n";

    // Directories are numbered in the order of their first member, which is the order of the
    // listing. Entries that cannot be listed stay with their directory when it can be shown,
    // since their line carries the whole path anyway; the others go to the top.
    lines.directory_runs.assign(table.directory_count(), NO_MEMBER);
    std::vector<size_t> last_run(table.directory_count(), NO_MEMBER);  // of every directory
    size_t group_before = NO_MEMBER;
    uint32_t directory_before = MemberTable::TOP, group = MemberTable::TOP;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (group_before == NO_MEMBER || it.directory_number() != directory_before) {
            directory_before = it.directory_number();
            group = directory_problem(table.directory(directory_before)).empty() ? directory_before : MemberTable::TOP;
        }
        if (group == group_before) {
            ++lines.runs.back().count;
            continue;
        }
        size_t run = lines.runs.size();
        lines.runs.push_back({it.index(), 1, NO_MEMBER});
        if (last_run[group] == NO_MEMBER) lines.directory_runs[group] = run;
        else lines.runs[last_run[group]].next = run;
        last_run[group] = run;
        group_before = group;
    }
    lines.member = table.begin();
}

namespace {

// Makes the next run of the directory the current one; false when it has no more.
bool next_run(ListingLines& lines) {
    lines.run = lines.run == NO_MEMBER ? lines.directory_runs[lines.directory] : lines.runs[lines.run].next;
    if (lines.run == NO_MEMBER) return false;
    const ListingLines::Run& run = lines.runs[lines.run];
    // Reading on is cheaper than reading from the start of the member's block when the run
    // begins just after the member before (directories that take turns).
    const size_t at = lines.member.index();
    if (at < run.first && run.first - at <= run.first % MemberTable::BLOCK + 1) {
        while (lines.member.index() < run.first) ++lines.member;
    } else if (at != run.first) {
        lines.member = lines.contents->members.iterator_at(run.first);
    }
    lines.left_in_run = run.count;
    return true;
}

}  // namespace

bool next_listing_line(ListingLines& lines, std::string& line, size_t& member) {
    member = NO_MEMBER;
    line.clear();
    if (lines.member_listed) {
        lines.member_listed = false;
        ++lines.member;
        --lines.left_in_run;
    }
    switch (lines.stage) {
        case 0:
            line = lines.header;
            lines.stage = 1;
            return true;
        case 1:
            line.append(TITLES).push_back('\n');
            lines.stage = 2;
            return true;
        case 2:
            line.append(RULE).push_back('\n');
            lines.stage = 3;
            return true;
        case 3:
            for (;;) {
                if (lines.left_in_run > 0) {
                    const Member& listed = *lines.member;
                    std::string reason = entry_problem(listed);
                    if (reason.empty()) append_member_line(line, listed);
                    else append_entry_line(line, listed, reason);
                    line.push_back('\n');
                    member = lines.member.index();
                    lines.member_listed = true;
                    return true;
                }
                if (next_run(lines)) continue;
                lines.run = NO_MEMBER;
                // The next directory with members of its own: one whose members all went to
                // the top has no line.
                while (++lines.directory < lines.directory_runs.size() && lines.directory_runs[lines.directory] == NO_MEMBER) {
                }
                if (lines.directory == lines.directory_runs.size()) break;
                line = lines.contents->members.directory(static_cast<uint32_t>(lines.directory));
                line.append("\\\n");
                return true;
            }
            lines.stage = 4;
            [[fallthrough]];
        case 4:
            line.append(RULE).push_back('\n');
            lines.stage = 5;
            return true;
        default:
            return false;
    }
}

std::string format_listing(const ArchiveContents& contents, std::string_view display_path) {
    ListingLines lines;
    start_listing(lines, contents, display_path);
    std::string out, line;
    size_t member;
    while (next_listing_line(lines, line, member)) out += line;
    return out;
}

int listing_status(const ArchiveContents& contents, std::string_view display_path, std::string& error) {
    error.clear();
    if (contents.format == ArchiveFormat::none) {
        error = std::string(display_path) + ": " + contents.error;
        return 1;
    }
    if (contents.complete) return 0;
    error = std::string(display_path) + ": listing incomplete: " + contents.damage;
    return 3;
}

}  // namespace fv

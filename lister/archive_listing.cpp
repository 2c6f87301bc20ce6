#include "lister/archive_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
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

std::string pad(std::string text, size_t width) {
    text.push_back(' ');
    while (text.size() < width + 1) text.push_back(' ');
    return text;
}

std::string hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", digits, static_cast<unsigned>(value));
    return buffer;
}

std::string member_line(const Member& member) {
    std::string line = pad(member.name, NAME_WIDTH);
    line += pad(member.size_known ? std::to_string(member.size) : "-", NUMBER_WIDTH);
    line += pad(std::to_string(member.packed), NUMBER_WIDTH);
    line += pad(member.method.empty() ? "-" : member.method, METHOD_WIDTH);
    if (member.crc_bits == 32) line += hex(member.crc, 8);
    else if (member.crc_bits == 16) line += hex(member.crc & 0xFFFF, 4);
    else line += "-";
    return line;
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
    if (!member.printable) return "unsupported method " + member.method;
    return "";
}

std::string entry_line(const Member& member, const std::string& reason) {
    std::string tail = " (" + reason + ")";
    return "-" + shown(full_path(member), true) + tail;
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

std::string format_listing(const ArchiveContents& contents, std::string_view display_path,
                           std::vector<size_t>* line_members) {
    size_t count = contents.members.size();
    std::string tail = "  " + std::string(format_name(contents.format)) + " " + std::to_string(count) +
                       (count == 1 ? " member" : " members") + (contents.complete ? "" : ", incomplete");
    std::string out = "fv " + shown(display_path, false) + tail + "\n";
    out += TITLES;
    out += "\n";
    out += RULE;
    out += "\n";

    // Top-level members first, then each directory in the order of its first member.
    // Entries that cannot be listed stay with their directory when it can be shown, since
    // their line carries the whole path anyway.
    // The groups hold member indexes only: each line is made once, straight into the text.
    struct Group {
        std::string directory;
        std::vector<size_t> members;
    };
    std::vector<Group> groups(1);
    std::map<std::string, size_t> group_of;
    for (size_t index = 0; index < contents.members.size(); ++index) {
        const Member& member = contents.members[index];
        size_t group = 0;
        if (!member.directory.empty() && directory_problem(member.directory).empty()) {
            auto [it, added] = group_of.try_emplace(member.directory, groups.size());
            if (added) groups.push_back({member.directory, {}});
            group = it->second;
        }
        groups[group].members.push_back(index);
    }
    if (line_members) {
        line_members->reserve(contents.members.size() + groups.size() + 4);
        line_members->assign(3, NO_MEMBER);
    }
    for (const Group& group : groups) {
        if (!group.directory.empty()) {
            out += group.directory + "\\\n";
            if (line_members) line_members->push_back(NO_MEMBER);
        }
        for (size_t index : group.members) {
            const Member& member = contents.members[index];
            std::string reason = entry_problem(member);
            out += reason.empty() ? member_line(member) : entry_line(member, reason);
            out += '\n';
        }
        if (line_members) line_members->insert(line_members->end(), group.members.begin(), group.members.end());
    }
    if (line_members) line_members->push_back(NO_MEMBER);
    out += RULE;
    out += "\n";
    return out;
}

int list_archive(const std::string& host_path, std::string_view display_path, std::string& out,
                 std::string& error) {
    return listing_status(read_archive_file(host_path), display_path, out, error);
}

int listing_status(const ArchiveContents& contents, std::string_view display_path, std::string& out,
                   std::string& error, std::vector<size_t>* line_members) {
    out.clear();
    error.clear();
    if (contents.format == ArchiveFormat::none) {
        error = std::string(display_path) + ": " + contents.error;
        return 1;
    }
    out = format_listing(contents, display_path, line_members);
    if (contents.complete) return 0;
    error = std::string(display_path) + ": listing incomplete: " + contents.damage;
    return 3;
}

}  // namespace fv

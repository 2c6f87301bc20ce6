#include "lister/program_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "lister/format_registry.h"

namespace delvix::lister {

namespace {

// Places tried past the ZIP test, at most: a stub full of signature bytes costs no more.
constexpr int MAX_TRIES = 64;
constexpr uint32_t ZOO_TAG = 0xFDC4A7DCu;

uint32_t le32_at(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Whether a first header of one of the chained formats may begin at `at` (a quick look at
// its fixed bytes; the format's own test and reader decide).
bool may_start_here(const std::string& b, size_t at) {
    if (at + 24 > b.size()) return false;
    const auto c = [&](size_t i) { return static_cast<unsigned char>(b[at + i]); };
    if (c(0) == 0x60 && c(1) == 0xEA) return true;                                           // ARJ
    if (c(2) == '-' && (c(3) == 'l' || c(3) == 'p') && c(6) == '-') return true;             // LZH
    if (le32_at(b, at + 20) == ZOO_TAG) return true;                                         // ZOO
    return c(0) == 0x1A && c(1) >= 1 && c(1) <= 11;                                          // ARC, PAK
}

bool program_signature(std::string_view head) {
    return head.size() >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'));
}

// The search behind a program's code, whose first bytes head holds; read_whole lists the
// whole program, read_from(at) what begins at offset at.
template <class ReadWhole, class ReadFrom>
ProgramArchive find_program_archive(const std::string& head, bool is_com, ReadWhole read_whole, ReadFrom read_from) {
    ProgramArchive found;
    if (!program_signature(head) && !is_com) return found;
    ArchiveContents whole = read_whole();
    if (whole.format == ArchiveFormat::zip) {
        found.contents = std::move(whole);
        return found;
    }
    int tries = 0;
    const size_t last = static_cast<size_t>(std::min<uint64_t>(head.size(), PROGRAM_SCAN_BYTES));
    for (size_t at = 1; at < last && tries < MAX_TRIES; ++at) {
        if (!may_start_here(head, at)) continue;
        ++tries;
        ArchiveContents contents = read_from(at);
        if (contents.format == ArchiveFormat::none || contents.format == ArchiveFormat::zip) continue;
        // ARC's first header is too short a signature to trust without a whole listing.
        const bool arc_like = contents.format == ArchiveFormat::arc || contents.format == ArchiveFormat::pak;
        if (contents.members.empty() || (arc_like && !contents.complete)) continue;
        found.contents = std::move(contents);
        found.base = at;
        return found;
    }
    return found;
}

}  // namespace

ProgramArchive read_program_archive_fd(int fd, bool is_com) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 2) return {};
    const auto size = static_cast<uint64_t>(st.st_size);
    std::string head(static_cast<size_t>(std::min<uint64_t>(size, PROGRAM_SCAN_BYTES + 64)), '\0');
    ssize_t got = pread(fd, head.data(), head.size(), 0);
    if (got < 2) return {};
    head.resize(static_cast<size_t>(got));
    return find_program_archive(
        head, is_com, [&] { return read_archive_fd(fd); }, [&](size_t at) { return read_archive_part(fd, at, size - at); });
}

ProgramArchive read_program_archive(std::string_view bytes, bool is_com) {
    if (bytes.size() < 2) return {};
    const std::string head(bytes.substr(0, static_cast<size_t>(PROGRAM_SCAN_BYTES + 64)));
    return find_program_archive(
        head, is_com, [&] { return read_archive(bytes); }, [&](size_t at) { return read_archive(bytes.substr(at)); });
}

bool may_hold_archive(std::string_view name, std::string_view head) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.size() - dot != 4) return false;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == "COM" || (ext == "EXE" && program_signature(head));
}

}  // namespace delvix::lister

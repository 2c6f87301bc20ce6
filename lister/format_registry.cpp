#include "lister/format_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "lister/format_readers.h"
#include "lister/member_overlap.h"

namespace delvix::lister {

namespace {

constexpr const FormatInfo& names_of(ArchiveFormat format) {
    for (const FormatInfo& f : ARCHIVE_FORMATS)
        if (f.format == format) return f;
    return ARCHIVE_FORMATS[0];  // never: every format has its row there
}

}  // namespace

// A ZIP is known by a header at its start before the chained formats are, but by its end
// record only after all of them. PAK has no test of its own: its headers are ARC's, and
// ARC's reader names the archive PAK when it meets PAK's methods or trailer.
const FormatReader FORMAT_READERS[6] = {
    {names_of(ArchiveFormat::zip), looks_like_zip_start, looks_like_zip_end, read_zip},
    {names_of(ArchiveFormat::zoo), looks_like_zoo, nullptr, read_zoo},
    {names_of(ArchiveFormat::arj), looks_like_arj, nullptr, read_arj},
    {names_of(ArchiveFormat::lzh), looks_like_lzh, nullptr, read_lzh},
    {names_of(ArchiveFormat::arc), looks_like_arc, nullptr, read_arc},
    {names_of(ArchiveFormat::pak), nullptr, nullptr, read_arc},
};

const FormatReader* detect_format(const ArchiveBytes& bytes, const ArchiveBytes& head) {
    for (const FormatReader& f : FORMAT_READERS)
        if (f.starts_file && f.starts_file(head)) return &f;
    for (const FormatReader& f : FORMAT_READERS)
        if (f.ends_file && f.ends_file(bytes)) return &f;
    return nullptr;
}

bool starts_like_archive(std::string_view head) {
    const ArchiveBytes bytes = ArchiveBytes::of_memory(head);
    for (const FormatReader& f : FORMAT_READERS)
        if (f.starts_file && f.starts_file(bytes)) return true;
    return false;
}

namespace {

constexpr std::string_view NOT_AN_ARCHIVE = "not a ZIP, ARC, PAK, LZH, ZOO or ARJ archive";

// How much of a file the tests of first headers may see.
constexpr uint64_t HEAD_LEN = 64 * 1024;

std::string cannot_read() { return std::string("cannot read: ") + std::strerror(errno ? errno : EIO); }

// A reading too damaged to name any member is no listing at all.
ArchiveContents finish_reading(ArchiveContents contents) {
    if (!contents.damage.empty()) contents.complete = false;
    if (!contents.complete && contents.members.empty()) {
        const FormatInfo* info = format_info(contents.format);
        std::string what(info ? info->listing_name : "none");
        std::string damage = contents.damage;
        contents = ArchiveContents();
        contents.error = "damaged " + what + " archive, no member could be read: " + damage;
        contents.damage = damage;
    }
    return contents;
}

ArchiveContents read_detected(const ArchiveBytes& bytes, const ArchiveBytes& head) {
    const FormatReader* format = detect_format(bytes, head);
    if (!format) {
        ArchiveContents contents;
        contents.error = std::string(NOT_AN_ARCHIVE);
        return contents;
    }
    ArchiveContents contents = finish_reading(format->read(bytes));
    std::vector<DataSpan> spans;
    for (auto at = contents.members.begin(); at != contents.members.end(); ++at)
        if (at->packed > 0) spans.push_back({at->data_offset, at->packed, at.index()});
    contents.overlapping = overlapping_members(std::move(spans), bytes.size());
    return contents;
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
    if (bytes.empty()) {
        ArchiveContents contents;
        contents.error = "empty file";
        return contents;
    }
    const ArchiveBytes memory = ArchiveBytes::of_memory(bytes);
    return read_detected(memory, memory);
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
    // A pipe or a device cannot be read where its headers are: it is read whole.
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
    const ArchiveBytes file = ArchiveBytes::of_file(fd, size);
    errno = 0;
    if (!fits(file, 0, std::min(size, HEAD_LEN))) {
        contents.error = cannot_read();
        return contents;
    }
    return read_detected(file, file.head(HEAD_LEN));
}

ArchiveContents read_archive_part(int fd, uint64_t base, uint64_t size) {
    const ArchiveBytes part = ArchiveBytes::of_file_part(fd, base, size);
    errno = 0;
    if (size == 0 || !fits(part, 0, std::min(size, HEAD_LEN))) {
        ArchiveContents contents;
        contents.error = cannot_read();
        return contents;
    }
    return read_detected(part, part.head(HEAD_LEN));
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

}  // namespace delvix::lister

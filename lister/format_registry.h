#pragma once
#include "lister/archive_bytes.h"
#include "lister/archive_formats.h"
#include "lister/archive_listing.h"

namespace delvix::lister {

// What the lister knows of one format: its names, how its headers are recognised and the
// reader of its headers.
struct FormatReader {
    const FormatInfo& names;
    // Its first header at the very start of the file; nullptr when it has no test of its own.
    bool (*starts_file)(const ArchiveBytes& head);
    // A record found anywhere else (ZIP's end record), tried only once no format starts the
    // file, since any archive may hold a stored ZIP near its end; nullptr for none.
    bool (*ends_file)(const ArchiveBytes& bytes);
    ArchiveContents (*read)(const ArchiveBytes& bytes);
};

// The formats in the order of detection: the first whose test accepts the file reads it.
extern const FormatReader FORMAT_READERS[6];

// The format of an archive, or nullptr: every format's start tested on head (the part of
// the file a first header may take), in table order, then every format's end on bytes.
const FormatReader* detect_format(const ArchiveBytes& bytes, const ArchiveBytes& head);

// Whether decoded bytes (their first 64 KiB, or all of them when fewer) begin as one of the
// formats' first headers do: the test that decides whether a member is held to be listed.
bool starts_like_archive(std::string_view head);

// Reads the archive that the size bytes of an open file from base on hold, as read_archive_fd
// reads a whole file: the offsets of its members count from base.
ArchiveContents read_archive_part(int fd, uint64_t base, uint64_t size);

}  // namespace delvix::lister

#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lister/archive_formats.h"

namespace fv {

// One member as the archive's own headers describe it.
struct Member {
    std::string name;        // last component of the stored path, as stored
    std::string directory;   // the directories before it, joined with '/', no trailing '/'; empty at the top
    uint64_t size = 0;       // original size in bytes
    bool size_known = true;  // false when no header that was read gives it (a streamed ZIP entry)
    uint64_t packed = 0;     // compressed size in bytes
    uint32_t crc = 0;        // stored CRC of the original data
    int crc_bits = 0;        // 32 (ZIP, ARJ), 16 (ARC, PAK, LZH, ZOO), 0 when none is stored
    std::string method;      // short method name, one word without blanks ("deflate", "lh5", ...)
    bool encrypted = false;
    bool printable = true;   // false when no archiver of the host table can print this method
    uint64_t data_offset = 0;  // where the packed data starts in the archive file
    unsigned method_id = 0;    // the format's own method number (ZIP, ARC, ZOO, ARJ)
    unsigned flags = 0;        // the format's own member flags (ZIP's general purpose bits, ARJ's flags;
                               // LZH: the header level << 8 | the header's OS id byte)
};

struct ArchiveContents {
    ArchiveFormat format = ArchiveFormat::none;
    std::vector<Member> members;  // archive order; directory entries and deleted entries left out
    bool complete = false;        // false when damage was found after some members
    std::string error;            // why the file is no archive or could not be read (format none)
    std::string damage;           // what stopped the reading when complete is false
};

// Reads the member headers of an archive held in memory. Never reads out of bounds,
// never loops, never allocates more than the input justifies.
ArchiveContents read_archive(std::string_view bytes);

// The same for an open file: read with pread where the format allows (a ZIP's end record,
// directory and local headers), else whole; never mapped. The descriptor stays open.
ArchiveContents read_archive_fd(int fd);

// Opens a file and reads it as read_archive_fd; a file that cannot be read gives format none.
ArchiveContents read_archive_file(const std::string& host_path);

inline constexpr size_t NO_MEMBER = static_cast<size_t>(-1);

// The listing text that fv prints and the archive search reads, for contents that are
// an archive (format not none). display_path is shown in the header line. line_members,
// when given, receives for every line the index of the member it names (member lines and
// '-' entries), or NO_MEMBER.
std::string format_listing(const ArchiveContents& contents, std::string_view display_path,
                           std::vector<size_t>* line_members = nullptr);

// What fv does for one archive: the listing text into out, and its exit status: 0 for a
// complete listing, 3 for a usable but incomplete one, 1 (with a one-line reason in
// error, and out empty) when the file is no archive of the six formats or cannot be read.
// With status 3, error says what damage cut the listing short.
int list_archive(const std::string& host_path, std::string_view display_path, std::string& out,
                 std::string& error);

// The same for contents already read.
int listing_status(const ArchiveContents& contents, std::string_view display_path, std::string& out,
                   std::string& error, std::vector<size_t>* line_members = nullptr);

}  // namespace fv

#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lister/archive_formats.h"
#include "lister/member_table.h"

namespace fv {

struct ArchiveContents {
    ArchiveFormat format = ArchiveFormat::none;
    MemberTable members;          // archive order; directory entries and deleted entries left out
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

// The listing that fv prints and the archive search reads, for contents that are an archive
// (format not none), made a line at a time: it holds a few numbers for each directory (and
// for each place where the archive goes on in another directory), never the text. Top-level
// members come first, then each directory in the order of its first member.
struct ListingLines {
    struct Run {  // members first .. first + count - 1 of one directory, and its next run
        size_t first;
        size_t count;
        size_t next;
    };
    const ArchiveContents* contents = nullptr;
    std::string header;
    int stage = 0;
    std::vector<size_t> directory_runs;  // the first run of every directory, by its number; NO_MEMBER for none
    std::vector<Run> runs;
    size_t directory = 0;  // the number of the directory whose lines are being given
    size_t run = NO_MEMBER;
    size_t left_in_run = 0;
    MemberTable::const_iterator member;  // the member of the last member line, then the next one
    bool member_listed = false;          // the last line named *member
};

// display_path is shown in the header line. The contents must stay as they are while the
// lines are read.
void start_listing(ListingLines& lines, const ArchiveContents& contents, std::string_view display_path);

// The next line of the listing, with its line end, and the index of the member it names
// (member lines and '-' entries; then *lines.member is that member until the next call), or
// NO_MEMBER. False after the last line.
bool next_listing_line(ListingLines& lines, std::string& line, size_t& member);

// The whole listing text.
std::string format_listing(const ArchiveContents& contents, std::string_view display_path);

// The exit status of fv for contents read: 0 for a complete listing, 3 for a usable but
// incomplete one (error says what damage cut it short), 1 (with a one-line reason in error)
// when the file is no archive of the six formats or cannot be read.
int listing_status(const ArchiveContents& contents, std::string_view display_path, std::string& error);

}  // namespace fv

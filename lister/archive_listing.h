#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lister/archive_formats.h"
#include "lister/member_table.h"

namespace delvix::lister {

struct ArchiveContents {
    ArchiveFormat format = ArchiveFormat::none;
    MemberTable members;          // archive order; directory entries and deleted entries left out
    bool complete = false;        // false when damage was found after some members
    std::string error;            // why the file is no archive or could not be read (format none)
    std::string damage;           // what stopped the reading when complete is false
    // The members, by place in archive order, whose packed data is also another member's
    // (see member_overlap.h): they are never decoded. Ascending; empty for any archive an
    // archiver wrote.
    std::vector<size_t> overlapping;
};

// Whether the member at this place in archive order shares its packed data with another.
bool overlaps_another(const ArchiveContents& contents, size_t index);
inline constexpr std::string_view OVERLAP_REASON = "overlaps another member";

// Reads the member headers of an archive held in memory. Never reads out of bounds,
// never loops, never allocates more than the input justifies.
ArchiveContents read_archive(std::string_view bytes);

// The same for an open file, read where its headers are with pread through small windows,
// never whole and never mapped: the memory it takes follows the member count, not the
// file's size. The descriptor stays open.
ArchiveContents read_archive_fd(int fd);

// Opens a file and reads it as read_archive_fd; a file that cannot be read gives format none.
ArchiveContents read_archive_file(const std::string& host_path);

inline constexpr size_t NO_MEMBER = static_cast<size_t>(-1);

// What a listing of contents read says of them.
enum class ListingOutcome {
    complete,    // every member the archive holds is listed
    cut_short,   // usable, but damage stopped the reading after some members
    no_archive,  // no archive of the six formats, or a file that cannot be read
};

// The outcome for contents read, with a one-line reason beginning with display_path in
// error for any but complete.
ListingOutcome listing_outcome(const ArchiveContents& contents, std::string_view display_path, std::string& error);

// One entry of the listing of contents that are an archive, as its line shows it: a
// directory whose members follow, a member, or a member that cannot be processed here.
struct ListingEntry {
    enum class Kind { directory, member, cannot_process };
    Kind kind = Kind::member;
    // A directory entry's directory; for a member, the directory it is listed under ("" at
    // the top). Valid until the next entry.
    std::string_view directory;
    const Member* member = nullptr;  // members and cannot-process entries; valid until the next entry
    size_t index = NO_MEMBER;        // that member's place in archive order
    std::string path;                // cannot-process entries: the member's path as the line shows it
    std::string reason;              // cannot-process entries: why
};

// The entries of a listing, made one at a time: a few numbers are held for each directory
// (and for each place where the archive goes on in another directory), never the entries.
// Top-level members come first, then each directory in the order of its first member; a
// member that cannot be processed stays with its directory when that directory can be
// shown, and goes to the top when it cannot.
struct ListingEntries {
    struct Run {  // members first .. first + count - 1 of one directory, and its next run
        size_t first;
        size_t count;
        size_t next;
    };
    const ArchiveContents* contents = nullptr;
    std::vector<size_t> directory_runs;  // the first run of every directory, by its number; NO_MEMBER for none
    std::vector<Run> runs;
    size_t directory = 0;  // the number of the directory whose entries are being given
    size_t run = NO_MEMBER;
    size_t left_in_run = 0;
    MemberTable::const_iterator member;  // the member of the last member entry, then the next one
    bool member_given = false;           // the last entry was *member
};

// The contents must stay as they are while the entries are read.
void start_entries(ListingEntries& entries, const ArchiveContents& contents);

// The next entry; false after the last.
bool next_entry(ListingEntries& entries, ListingEntry& entry);

// The entry of the member at `at` in a run of directory number `directory` (a place in
// ListingEntries::directory_runs), as next_entry gives it: so that parts of a listing can
// be made apart from one another, each from its runs.
void member_entry(const MemberTable& table, size_t directory, const MemberTable::const_iterator& at,
                  ListingEntry& entry);

// fv's listing text: its header lines (display_path shown in the first), a line for each
// entry, and its closing line; each with its line end.
std::string listing_header(const ArchiveContents& contents, std::string_view display_path);
void append_entry_line(std::string& text, const ListingEntry& entry);
std::string_view listing_footer();

// The whole listing text.
std::string format_listing(const ArchiveContents& contents, std::string_view display_path);

}  // namespace delvix::lister

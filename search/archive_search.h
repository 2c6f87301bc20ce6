#pragma once
#include <string>
#include <string_view>

#include "lister/archive_listing.h"
#include "search/search_settings.h"

namespace delvix::search {

struct WalkContext;

// Lists an archive found by the walk (in dir, by name; path as reported), and adds a unit
// for every member that passes the name filters: each decodes and searches its member, and
// its report is given once the member's size and CRC have been checked.
void search_archive(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path);

// With -z: a DOS program (.EXE, .COM) that holds an archive behind its code is searched as
// that archive, and true returned; false, with nothing reported, for any other program.
bool search_program(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path);

// With -z: a file whose first bytes are those of a tar, cpio, ISO 9660, 7z, RAR or CAB
// container or of a single-file compression is searched through libarchive as one unit,
// and true returned; false, with nothing reported, for any other file.
bool search_container_file(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path);

// A listing's entries as the archive search takes them, in listing order: a member to
// search, with its path in the archive as the report shows it and its name for the filters,
// or an entry that cannot be processed.
struct ListingStep {
    enum Kind { member, cannot_process } kind;
    std::string_view text;    // a member's path with '\\' between directories; an entry's '-' and path as listed
    std::string_view name;    // the member's name alone, upper case (members only)
    std::string_view reason;  // why an entry cannot be processed (entries only)
    const lister::Member* details = nullptr;  // the member; all valid during the call
    size_t index = lister::NO_MEMBER;          // the member's place in archive order
};

using StepSink = void (*)(const ListingStep& step, void* context);

// Walks the listing of contents read (format not none) an entry at a time.
void walk_archive_listing(const lister::ArchiveContents& contents, StepSink sink, void* context);

}  // namespace delvix::search

#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lister/archive_listing.h"
#include "search/search_settings.h"

namespace delvix::search {

struct WalkContext;

// Lists an archive found by the walk (in dir, by name; path as reported), and adds a unit
// for every member that passes the name filters: each decodes and searches its member, and
// its report is given once the member's size and CRC have been checked.
void search_archive(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path);

// What walking a listing asks for, in listing order: a member to search (with its path in
// the archive as the report shows it, and its name for the filters), or an entry that
// cannot be processed.
struct ListingStep {
    enum Kind { member, cannot_process } kind;
    std::string_view text;  // the entry's first word; for a member, its path (valid during the call)
    std::string_view name;  // the member's name alone, upper case (members only)
    std::string_view reason;  // why an entry cannot be processed, from its line (entries only)
    size_t index = fv::NO_MEMBER;
    const fv::Member* details = nullptr;  // the member itself, when the lines come with it (members only)
};

using StepSink = void (*)(const ListingStep& step, void* context);

// One line of a listing: its text (with its line end, when it has one), the index of the
// member it names (fv::NO_MEMBER for the others) and, when the source has it, that member;
// both valid until the next line is asked for.
struct ListingLine {
    std::string_view text;
    size_t index = fv::NO_MEMBER;
    const fv::Member* member = nullptr;
};

// Gives the next line of a listing; false after the last.
using LineSource = bool (*)(void* source, ListingLine& line);

// Walks a listing line by line, as the archive search reads it.
void walk_listing(LineSource next_line, void* source, StepSink sink, void* context);

// The same over the listing of contents read (format not none), made a line at a time; each
// member step comes with its member.
void walk_archive_listing(const fv::ArchiveContents& contents, std::string_view display_path, StepSink sink,
                          void* context);

// The same over a listing's text; line_members gives the member of each line (fv::NO_MEMBER
// for the others). A last line without a line end is a line too.
void walk_listing(std::string_view listing, const std::vector<size_t>& line_members, StepSink sink,
                  void* context);

}  // namespace delvix::search

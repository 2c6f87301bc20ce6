#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "decode/member_reader.h"
#include "expr/matcher.h"
#include "search/search_settings.h"
#include "search/text_scanner.h"
#include "search/unit_report.h"
#include "search/work_pipeline.h"

namespace delvix::search {

// With -z, a member whose decoded bytes begin as an archive of the six formats does is held
// in memory and listed, and its members are searched in turn, down to the depth asked for.
// A nested member is named by its path through the levels, joined by NEST_SEPARATOR: DOS
// names never hold it, and a name that does (made on another system) is never opened as an
// archive, and below the top level cannot be processed, so that every path reads one way.
inline constexpr char NEST_SEPARATOR = '>';

// All the nested archives of one top-level member are held in memory at most this much
// together; a larger one is not listed.
inline constexpr uint64_t NESTED_MEMORY_CAP = 64ull << 20;

// Bytes decoded from the members of nested archives, for one top-level member, at most
// NESTED_RATIO times the size of the archive it holds (and never less than NESTED_FLOOR):
// an archive decodes to no more than about 1032 times itself at one level of deflate, so a
// real collection stays well inside this, while archives of archives of highly packed
// members (the nested bombs) and archives that hold themselves end at it.
inline constexpr uint64_t NESTED_RATIO = 2048;
inline constexpr uint64_t NESTED_FLOOR = 1ull << 20;

// What a member searched through the levels adds to its unit's report: text held up to
// HELD_LINES_LIMIT (then dropped, to be given again through a writer), error lines, counters.
struct NestedReport {
    std::string text;
    std::string errors;
    UnitCounts counts;
    const ReportWriter* writer = nullptr;  // set: the text goes out through it as it grows
    bool dropped = false;
    // Set: the text held draws on the pipeline's budget for found lines, counted in held_bytes.
    Pipeline* pipeline = nullptr;
    size_t* held_bytes = nullptr;
};

struct NestedMember {
    std::string_view archive_path;  // the walked archive, as reported
    std::string_view prefix;        // its archiver's command, for FAILED lines
    std::string_view member_path;   // the top-level member's path in it
};

// Searches a top-level member of the walked archive whose decoder reader has been opened,
// as text or, when it holds one, as an archive down to settings.nest_depth levels.
void search_nested_member(NestedReport& report, decode::MemberReader& reader, const NestedMember& member,
                          const expr::Matcher& matcher, const SearchSettings& settings);

// Searches a container file found by the walk (archive_path: its path; prefix: the command
// that would extract a member, for FAILED lines), whose bytes source gives from the start;
// size is the file's.
void search_nested_container(NestedReport& report, const ByteSource& source, uint64_t size,
                             const NestedMember& container, const expr::Matcher& matcher,
                             const SearchSettings& settings);

}  // namespace delvix::search

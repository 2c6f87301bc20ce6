#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "expr/name_filters.h"
#include "forms/output_form.h"

namespace delvix::search {

// What the search is told by the run: nothing of it is read from elsewhere.
struct SearchSettings {
    std::string temp_dir;       // as typed, ending in a backslash (or empty); only named in reports
    bool has_copy = false;      // the -o copy, which is never searched
    dev_t copy_device = 0;
    ino_t copy_inode = 0;
    bool has_report_file = false;  // standard output when it is a regular file: never searched either
    dev_t report_device = 0;
    ino_t report_inode = 0;
    expr::PatternList include;  // -i: only names one of these matches (all, when empty)
    expr::PatternList exclude;  // -x: never a name one of these matches
    unsigned threads = 0;       // threads that search; 0: everything on the caller's thread
    forms::FormShape shape;     // the form of what is written: the report, or a grep or JSON line form
    unsigned nest_depth = 0;    // -z: levels of archives inside archives opened below the walk's
};

// The grep and JSON forms and nested members hold at most this much of a unit's found lines
// (they do not draw on the pipeline's shared budget); past it they are printed from a second
// reading when the unit's turn comes.
inline constexpr size_t HELD_LINES_LIMIT = 1u << 20;

// A directory of the walk, shared by the units found in it (search/directory_handles.h).
struct DirHandle;

using SharedDir = std::shared_ptr<const DirHandle>;

}  // namespace delvix::search

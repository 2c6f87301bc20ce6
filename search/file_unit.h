#pragma once
#include <memory>
#include <string>

#include "expr/matcher.h"
#include "search/search_settings.h"
#include "search/work_pipeline.h"

namespace delvix::search {

// A file found by the walk: opened in its directory by the name the search returned.
struct FileToSearch {
    SharedDir dir;
    std::string name;      // in the directory
    std::string dos_path;  // as reported
};

// The unit that searches one text file: "->SEARCHING" and its matching lines, or, when it
// cannot be opened, the run's end at its place ("Cannot open '%s'"). The matcher and
// settings must outlive it.
std::unique_ptr<Unit> text_file_unit(FileToSearch file, const expr::Matcher& matcher, const SearchSettings& settings);

}  // namespace delvix::search

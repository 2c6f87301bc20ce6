#pragma once
#include <string>
#include <string_view>

#include "expr/matcher.h"
#include "search/search_settings.h"
#include "search/unit_report.h"
#include "search/work_pipeline.h"

namespace delvix::search {

// What the walk and the archive search share while a search runs.
struct WalkContext {
    const expr::Matcher& matcher;
    const SearchSettings& settings;
    Pipeline& pipeline;
};

// Searches the files of `name` in `dir` (empty, or ending in a backslash), then, with
// `recurse`, the same in every subdirectory whose name has no extension, depth first.
// Every unit's report reaches the writer in this order.
void search_files(const std::string& dir, const std::string& name, bool recurse, const expr::Matcher& matcher,
                  const SearchSettings& settings, const ReportWriter& writer);

// Whether a file or member name passes the include and exclude filters; a name turned
// away is reported and counted.
bool admitted_by_filters(WalkContext& walk, std::string_view name);

// The extension of a path from its last dot, folded to upper case; empty without a dot.
std::string upper_extension(std::string_view path);

}  // namespace delvix::search

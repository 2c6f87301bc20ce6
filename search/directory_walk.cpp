#include "search/directory_walk.h"

#include "expr/name_filters.h"
#include "expr/wild_match.h"
#include "platform/dir_search.h"
#include "run/report.h"
#include "run/run_totals.h"
#include "search/archive_search.h"
#include "search/text_scanner.h"

namespace delvix::search {

std::string upper_extension(std::string_view path) {
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(path.substr(dot));
    for (char& c : ext) c = static_cast<char>(expr::fold(static_cast<unsigned char>(c)));
    return ext;
}

bool admitted_by_filters(std::string_view name) {
    if (!expr::is_excluded(name) && expr::is_included(name)) return true;
    ++totals.files_excluded;
    report::report("!!!EXCLUDED: %s\n", report::printable_name(name).c_str());
    return false;
}

void dispatch_file(const std::string& path) {
    std::string ext = upper_extension(path);
    if (!ext.empty() && ARCHIVE_EXTENSIONS.find(ext) != std::string_view::npos) {
        ++totals.archives_searched;
        search_archive(path);
        return;
    }
    ++totals.files_searched;
    report::report("->SEARCHING %s\n", report::printable_name(path).c_str());
    search_text_file(path);
}

void walk_directory(const std::string& dir, const std::string& name, bool recurse) {
    for (const platform::FindRecord& entry : platform::find_entries(dir + name, platform::ATTR_NORMAL)) {
        if (!admitted_by_filters(entry.name)) continue;
        if (entry.name[0] == '.') continue;
        dispatch_file(dir + entry.name);
    }
    if (!recurse) return;
    // "*." takes only names without an extension; a plain file among them is walked
    // like a directory and simply finds nothing.
    for (const platform::FindRecord& entry : platform::find_entries(dir + "*.", platform::ATTR_DIRECTORY)) {
        if (entry.name[0] == '.') continue;
        walk_directory(dir + entry.name + "\\", name, recurse);
    }
}

}  // namespace delvix::search

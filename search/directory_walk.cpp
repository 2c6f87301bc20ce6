#include "search/directory_walk.h"

#include <sys/resource.h>

#include "expr/name_filters.h"
#include "expr/wild_match.h"
#include "lister/archive_formats.h"
#include "platform/dir_search.h"
#include "search/archive_search.h"

namespace delvix::search {

namespace {

// Units held at once, beyond one per thread: enough that no thread waits for the walk.
constexpr size_t WAITING_PER_THREAD = 4;
constexpr size_t WAITING_EXTRA = 16;

void dispatch_file(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path) {
    std::string ext = upper_extension(path);
    if (fv::is_archive_extension(ext)) {
        search_archive(walk, dir, name, path);
        return;
    }
    add_unit(walk.pipeline, text_file_unit({dir, name, path}, walk.plan, walk.settings));
}

void walk_directory(WalkContext& walk, const SharedDir& dir, const std::string& dos_dir, const std::string& name,
                    bool recurse) {
    for (const platform::FindRecord& entry : platform::find_entries_in(dir->fd, name, platform::ATTR_NORMAL)) {
        if (pipeline_stopped(walk.pipeline)) return;
        if (!admitted_by_filters(walk, entry.name)) continue;
        if (entry.name[0] == '.') continue;
        dispatch_file(walk, dir, entry.name, dos_dir + entry.name);
    }
    if (!recurse) return;
    // "*." takes only names without an extension; a plain file among them is walked
    // like a directory and simply finds nothing.
    for (const platform::FindRecord& entry : platform::find_entries_in(dir->fd, "*.", platform::ATTR_DIRECTORY)) {
        if (pipeline_stopped(walk.pipeline)) return;
        if (entry.name[0] == '.') continue;
        const int sub = platform::open_subdirectory(dir->fd, entry.name);
        if (sub < 0) continue;
        walk_directory(walk, std::make_shared<const DirHandle>(sub), dos_dir + entry.name + "\\", name, recurse);
    }
}

// A deep tree holds a directory open per level, and the units in flight their own: the
// soft limit on descriptors is raised as far as the hard one allows.
void allow_all_descriptors() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

std::string upper_extension(std::string_view path) {
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(path.substr(dot));
    for (char& c : ext) c = static_cast<char>(expr::fold(static_cast<unsigned char>(c)));
    return ext;
}

bool admitted_by_filters(WalkContext& walk, std::string_view name) {
    if (!expr::is_excluded(name) && expr::is_included(name)) return true;
    UnitCounts counts;
    counts.excluded = 1;
    add_text(walk.pipeline, "!!!EXCLUDED: " + printable_name(name) + "\n", counts);
    return false;
}

void search_files(const std::string& dir, const std::string& name, bool recurse, const ScanPlan& plan,
                  const SearchSettings& settings, const ReportWriter& writer) {
    allow_all_descriptors();
    Pipeline* pipeline =
        start_pipeline(settings.threads, writer, settings.threads * WAITING_PER_THREAD + WAITING_EXTRA);
    WalkContext walk{plan, settings, *pipeline};
    const int fd = platform::open_directory(dir);
    // A missing directory holds nothing, as an empty one.
    if (fd >= 0) walk_directory(walk, std::make_shared<const DirHandle>(fd), dir, name, recurse);
    finish_pipeline(pipeline);
}

}  // namespace delvix::search

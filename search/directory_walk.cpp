#include "search/directory_walk.h"

#include <sys/resource.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "expr/name_filters.h"
#include "expr/wild_match.h"
#include "lister/archive_formats.h"
#include "platform/dir_search.h"
#include "search/archive_search.h"
#include "search/file_unit.h"
#include "search/form_found_lines.h"
#include "search/report_lines.h"
#include "search/directory_handles.h"

namespace delvix::search {

namespace {

// Units held at once, beyond one per thread: enough that no thread waits for the walk.
constexpr size_t WAITING_PER_THREAD = 16;
constexpr size_t WAITING_EXTRA = 16;

void dispatch_file(WalkContext& walk, const SharedDir& dir, const std::string& name, const std::string& path) {
    std::string ext = upper_extension(path);
    if (lister::is_archive_extension(ext)) {
        search_archive(walk, dir, name, path);
        return;
    }
    if (walk.settings.nest_depth > 0) {
        if ((ext == ".EXE" || ext == ".COM") && search_program(walk, dir, name, path)) return;
        if (search_container_file(walk, dir, name, path)) return;
    }
    add_unit(walk.pipeline, text_file_unit({dir, name, path}, walk.matcher, walk.settings));
}

// One directory as the walk takes it, with every file and subdirectory it holds.
struct DirectoryListing {
    SharedDir dir;
    std::string dos_dir;  // empty, or ending in a backslash
    std::vector<platform::DirEntry> entries;
    bool out_of_descriptors = false;  // it could not be opened for want of one: the walk ends there
};

// Lists `dir`, then, with `recurse`, every subdirectory that "*." takes (those without an
// extension), depth first: the order in which the report takes them. Each listing goes to
// emit, which returns false to end the walk.
template <class Emit>
bool list_tree(const SharedDir& dir, const std::string& dos_dir, bool recurse, Emit& emit) {
    DirectoryListing listing{dir, dos_dir, {}, false};
    if (!list_walk_directory(*dir, listing.entries)) {
        // One that is gone, or cannot be read, holds nothing for the walk.
        if (!out_of_descriptors(errno)) return true;
        listing.out_of_descriptors = true;
        emit(std::move(listing));
        return false;
    }
    std::vector<std::string> subdirectories;
    if (recurse)
        for (const platform::DirEntry& entry : listing.entries)
            if (entry.kind == platform::EntryKind::directory && entry.name[0] != '.' &&
                platform::dos_name_matches("*.", entry.name))
                subdirectories.push_back(entry.name);
    if (!emit(std::move(listing))) return false;
    for (const std::string& name : subdirectories)
        if (!list_tree(subdirectory_of(dir, name), dos_dir + name + "\\", recurse, emit)) return false;
    return true;
}

// The files of one listing that `name` takes, each given to the pipeline.
void search_listing(WalkContext& walk, const DirectoryListing& listing, const std::string& name) {
    if (listing.out_of_descriptors) {
        add_fatal(walk.pipeline, FatalKind::plain, out_of_descriptors_message(printable_name(listing.dos_dir)));
        return;
    }
    for (const platform::DirEntry& entry : listing.entries) {
        if (entry.kind != platform::EntryKind::file || !platform::dos_name_matches(name, entry.name)) continue;
        if (pipeline_stopped(walk.pipeline)) return;
        if (!admitted_by_filters(walk, entry.name)) continue;
        if (entry.name[0] == '.') continue;
        dispatch_file(walk, listing.dir, entry.name, listing.dos_dir + entry.name);
    }
}

// Listings made ahead of the walk on a thread of their own, so that reading directories
// never holds up the walk that hands out their files. Bounded, like the units in flight.
struct ListingQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<DirectoryListing> ready;
    bool listed_all = false;
    bool abandoned = false;  // the walk has stopped taking listings
};

constexpr size_t LISTINGS_AHEAD = 64;

void list_ahead(const std::shared_ptr<ListingQueue>& shared, const SharedDir& root, const std::string& dos_dir,
                bool recurse) {
    ListingQueue& queue = *shared;
    auto emit = [&queue](DirectoryListing&& listing) {
        std::unique_lock<std::mutex> hold(queue.lock);
        queue.changed.wait(hold, [&] { return queue.ready.size() < LISTINGS_AHEAD || queue.abandoned; });
        if (queue.abandoned) return false;
        queue.ready.push_back(std::move(listing));
        queue.changed.notify_all();
        return true;
    };
    list_tree(root, dos_dir, recurse, emit);
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.listed_all = true;
    queue.changed.notify_all();
}

void walk_tree(WalkContext& walk, const SharedDir& root, const std::string& dos_dir, const std::string& name,
               bool recurse) {
    if (walk.settings.threads == 0) {
        auto emit = [&](DirectoryListing&& listing) {
            search_listing(walk, listing, name);
            return !pipeline_stopped(walk.pipeline);
        };
        list_tree(root, dos_dir, recurse, emit);
        return;
    }
    // The lister owns the queue with the walk and is never waited for: a walk that stops
    // leaves it to see that and end, and a fatal end of the run need not reach a join.
    auto shared = std::make_shared<ListingQueue>();
    ListingQueue& queue = *shared;
    start_thread([shared, root, dos_dir, recurse] { list_ahead(shared, root, dos_dir, recurse); }).detach();
    for (;;) {
        DirectoryListing listing;
        {
            std::unique_lock<std::mutex> hold(queue.lock);
            queue.changed.wait(hold, [&] { return !queue.ready.empty() || queue.listed_all; });
            if (queue.ready.empty()) break;
            listing = std::move(queue.ready.front());
            queue.ready.pop_front();
            queue.changed.notify_all();
        }
        search_listing(walk, listing, name);
        if (pipeline_stopped(walk.pipeline)) break;
    }
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.abandoned = true;
        queue.changed.notify_all();
    }
}

// The units in flight hold descriptors of their own: the soft limit is raised as far as the
// hard one allows, so that opens seldom have to wait for one.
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
    platform::to_upper(ext);
    return ext;
}

bool admitted_by_filters(WalkContext& walk, std::string_view name) {
    if (!expr::is_excluded(walk.settings.exclude, name) && expr::is_included(walk.settings.include, name)) return true;
    UnitCounts counts;
    counts.excluded = 1;
    if (is_line_form(walk.settings))
        add_text(walk.pipeline, excluded_notice(walk.settings.shape, name).text, counts);
    else
        add_text(walk.pipeline, excluded_line(name), counts);
    return false;
}

void search_files(const std::string& dir, const std::string& name, bool recurse, const expr::Matcher& matcher,
                  const SearchSettings& settings, const ReportWriter& writer) {
    allow_all_descriptors();
    Pipeline pipeline(settings.threads, writer, settings.threads * WAITING_PER_THREAD + WAITING_EXTRA);
    WalkContext walk{matcher, settings, pipeline};
    if (SharedDir root = open_walk_root(dir))
        walk_tree(walk, root, dir, name, recurse);
    else if (out_of_descriptors(errno))
        add_fatal(walk.pipeline, FatalKind::plain, out_of_descriptors_message(dir));
    // A missing directory holds nothing, as an empty one.
    finish_pipeline(pipeline);
}

}  // namespace delvix::search

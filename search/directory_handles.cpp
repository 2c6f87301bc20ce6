#include "search/directory_handles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/file_ops.h"

namespace delvix::search {

struct DirHandle {
    SharedDir parent;  // null for the root
    std::string name;  // in the parent
    bool root = false;  // its descriptor is kept: nothing could open it again
    // The rest is guarded by the lock of the descriptor account.
    mutable int fd = -1;
    mutable unsigned users = 0;  // threads in the middle of an open or listing in it
    mutable bool known = false;  // the identity below has been seen
    mutable bool gone = false;   // reopening it failed, or found another directory in its place
    mutable dev_t device = 0;
    mutable ino_t inode = 0;
    mutable bool idle_listed = false;
    mutable std::list<const DirHandle*>::iterator idle_place;
    ~DirHandle();
};

namespace {

// Directory descriptors kept at most (the root's aside): enough that a walk seldom opens
// a directory twice, and no more than a quarter of what the process may open, so that the
// files in flight (and the libraries under the search) seldom find none left.
size_t kept_directories() {
    static const size_t kept = [] {
        struct rlimit limit {};
        const rlim_t allowed = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 64;
        return static_cast<size_t>(std::clamp<rlim_t>(allowed / 4, 4, 64));
    }();
    return kept;
}

// With no file closed and no directory done with for this long while an open waits, whoever
// holds the rest is taken to be waiting too, and the open fails.
constexpr auto PATIENCE = std::chrono::seconds(10);

// Descriptors are the process's: one account for every walk. It is never destroyed, as
// threads that are not waited for may still give descriptors back at the end.
struct DescriptorAccount {
    std::mutex lock;
    std::condition_variable released;
    uint64_t releases = 0;       // descriptors closed or left idle, ever
    uint64_t progress = 0;       // files closed and directories the walk is done with, ever
    unsigned in_flight = 0;      // threads in an open, holding what is not counted yet
    bool recovering = false;     // a thread is trying again after a want of descriptors
    bool exhausted = false;      // one has found that none can be had
    unsigned waiting = 0;        // threads waiting for one
    std::list<const DirHandle*> idle;  // open directories not in use, the most recent first
    size_t open_directories = 0;       // the root's aside
    size_t open_files = 0;             // given out by open_search_file, not yet closed
};

DescriptorAccount& account() {
    static DescriptorAccount* a = new DescriptorAccount;
    return *a;
}

// Releases made by this thread, which cannot be what it waits for.
thread_local uint64_t own_releases = 0;

void note_release(DescriptorAccount& a) {
    ++a.releases;
    ++own_releases;
    if (a.waiting != 0) a.released.notify_all();
}

void close_directory(DescriptorAccount& a, const DirHandle& d) {
    if (d.idle_listed) {
        a.idle.erase(d.idle_place);
        d.idle_listed = false;
    }
    close(d.fd);
    d.fd = -1;
    if (!d.root) --a.open_directories;
    note_release(a);
}

bool give_up_idle_directory(DescriptorAccount& a) {
    if (a.idle.empty()) return false;
    close_directory(a, *a.idle.back());
    return true;
}

void start_use(DescriptorAccount& a, const DirHandle& d) {
    if (d.users++ == 0 && d.idle_listed) {
        a.idle.erase(d.idle_place);
        d.idle_listed = false;
    }
}

void end_use(DescriptorAccount& a, const DirHandle& d) {
    if (--d.users != 0 || d.fd < 0 || d.root) return;
    a.idle.push_front(&d);
    d.idle_place = a.idle.begin();
    d.idle_listed = true;
    note_release(a);  // a thread that waits can give it up now
}

// Opens d from its open parent, which is in use; -1 with errno. Idle directories are given
// up while the process has no descriptor for it.
int open_from_parent(DescriptorAccount& a, const DirHandle& d) {
    for (;;) {
        const int fd = platform::open_subdirectory(d.parent->fd, d.name);
        if (fd >= 0) return fd;
        if (!out_of_descriptors(errno) || !give_up_idle_directory(a)) return -1;
    }
}

// Makes d's descriptor usable and marks it in use, opening d (and the ancestors that gave
// theirs up) from the nearest open ancestor; -1 with errno when that fails.
int use_directory(DescriptorAccount& a, const DirHandle& d) {
    std::vector<const DirHandle*> closed;
    const DirHandle* open = &d;
    for (; open->fd < 0; open = open->parent.get()) {
        if (open->gone || !open->parent) {
            errno = ENOENT;
            return -1;
        }
        closed.push_back(open);
    }
    start_use(a, *open);
    for (size_t i = closed.size(); i-- > 0;) {
        const DirHandle& child = *closed[i];
        const int fd = open_from_parent(a, child);
        int error = errno;
        struct stat st {};
        bool usable = fd >= 0;
        if (usable && fstat(fd, &st) != 0) {
            error = errno;
            usable = false;
        } else if (usable && child.known && (st.st_dev != child.device || st.st_ino != child.inode)) {
            // Another directory put in the place of the one the walk listed.
            error = ENOENT;
            usable = false;
        }
        if (!usable) {
            if (fd >= 0) close(fd);
            if (!out_of_descriptors(error)) child.gone = true;
            end_use(a, *open);
            errno = error;
            return -1;
        }
        child.fd = fd;
        child.known = true;
        child.device = st.st_dev;
        child.inode = st.st_ino;
        ++a.open_directories;
        start_use(a, child);
        end_use(a, *open);
        open = &child;
    }
    while (a.open_directories > kept_directories() && give_up_idle_directory(a)) {
    }
    return d.fd;
}

// One try of attempt, which may release the lock while it holds a descriptor not yet counted.
template <class Attempt>
int try_once(DescriptorAccount& a, Attempt& attempt) {
    ++a.in_flight;
    const int result = attempt();
    const int error = errno;
    --a.in_flight;
    errno = error;
    return result;
}

// Tries attempt again, with every idle directory given up, each time another thread
// releases a descriptor; fails with EMFILE when nothing the search holds is left to
// release, or nothing has been closed for a long time.
template <class Attempt>
int recover(DescriptorAccount& a, std::unique_lock<std::mutex>& hold, Attempt& attempt) {
    auto quiet_since = std::chrono::steady_clock::now();
    uint64_t progress_seen = a.progress;
    for (;;) {
        if (a.exhausted) break;
        while (give_up_idle_directory(a)) {
        }
        const uint64_t releases_before = a.releases;
        const uint64_t own_before = own_releases;
        const int result = try_once(a, attempt);
        if (result >= 0 || !out_of_descriptors(errno)) return result;
        if (a.releases - releases_before > own_releases - own_before) continue;  // another thread released one
        while (give_up_idle_directory(a)) {
        }
        if (a.open_files == 0 && a.open_directories == 0 && a.in_flight == 0) break;
        if (a.progress != progress_seen) {
            progress_seen = a.progress;
            quiet_since = std::chrono::steady_clock::now();
        }
        const uint64_t seen = a.releases;
        ++a.waiting;
        const bool released =
            a.released.wait_until(hold, quiet_since + PATIENCE, [&] { return a.releases != seen; });
        --a.waiting;
        if (!released && a.progress == progress_seen) break;
    }
    // The run cannot go on: every later want of a descriptor fails at once.
    a.exhausted = true;
    errno = EMFILE;
    return -1;
}

// Runs attempt (under the lock, which it may release while it works) until it succeeds or
// fails for a reason other than the want of a descriptor. Out of them, a thread recovers
// as above, one at a time: threads that each hold a descriptor and need another would
// otherwise take turns failing for ever.
template <class Attempt>
int with_descriptors(std::unique_lock<std::mutex>& hold, Attempt attempt) {
    DescriptorAccount& a = account();
    int result = try_once(a, attempt);
    if (result >= 0 || !out_of_descriptors(errno)) return result;
    ++a.waiting;
    a.released.wait(hold, [&] { return !a.recovering; });
    --a.waiting;
    a.recovering = true;
    result = recover(a, hold, attempt);
    const int error = errno;
    a.recovering = false;
    if (a.waiting != 0) a.released.notify_all();
    errno = error;
    return result;
}

}  // namespace

DirHandle::~DirHandle() {
    DescriptorAccount& a = account();
    std::lock_guard<std::mutex> hold(a.lock);
    if (fd >= 0) close_directory(a, *this);
    ++a.progress;
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

bool vanished(int error) { return error == ENOENT || error == ENOTDIR || error == EISDIR || error == EINVAL; }

std::string out_of_descriptors_message(const std::string& shown_path) {
    return "\aERROR: Too many open files to open '" + shown_path + "'\n";
}

SharedDir open_walk_root(const std::string& dos_dir) {
    DescriptorAccount& a = account();
    std::unique_lock<std::mutex> hold(a.lock);
    const int fd = with_descriptors(hold, [&] { return platform::open_directory(dos_dir); });
    if (fd < 0) return nullptr;
    auto root = std::make_shared<DirHandle>();
    root->root = true;
    root->fd = fd;
    return root;
}

SharedDir subdirectory_of(const SharedDir& parent, const std::string& name) {
    auto child = std::make_shared<DirHandle>();
    child->parent = parent;
    child->name = name;
    return child;
}

bool list_walk_directory(const DirHandle& dir, std::vector<platform::DirEntry>& entries) {
    entries.clear();
    DescriptorAccount& a = account();
    std::unique_lock<std::mutex> hold(a.lock);
    const int fd = with_descriptors(hold, [&] { return use_directory(a, dir); });
    if (fd < 0) return false;
    hold.unlock();
    // Each directory is listed once, from a descriptor not read before.
    const bool listed = platform::list_directory(fd, entries);
    const int error = errno;
    hold.lock();
    end_use(a, dir);
    errno = error;
    return listed;
}

int open_search_file(const DirHandle& dir, const std::string& name, struct stat* info) {
    DescriptorAccount& a = account();
    std::unique_lock<std::mutex> hold(a.lock);
    const int fd = with_descriptors(hold, [&] {
        const int dir_fd = use_directory(a, dir);
        if (dir_fd < 0) return -1;
        int file, error;
        // The ancestors just opened again to reach dir are idle now, and can make room.
        do {
            hold.unlock();
            file = platform::open_file_in(dir_fd, name, info);
            error = errno;
            hold.lock();
        } while (file < 0 && out_of_descriptors(error) && give_up_idle_directory(a));
        end_use(a, dir);
        errno = error;
        return file;
    });
    if (fd >= 0) ++a.open_files;
    return fd;
}

void close_search_file(int fd) {
    if (fd < 0) return;
    close(fd);
    DescriptorAccount& a = account();
    std::lock_guard<std::mutex> hold(a.lock);
    --a.open_files;
    ++a.progress;
    note_release(a);
}

}  // namespace delvix::search

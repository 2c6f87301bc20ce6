#include "search/directory_handles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/file_ops.h"

namespace delvix::search {

namespace {

// A handle's state while it has no descriptor; otherwise the state counts the threads in
// the middle of an open or a listing in it.
constexpr uint32_t CLOSED = 1u << 31;

}  // namespace

struct DirHandle {
    SharedDir parent;  // null for the root
    std::string name;  // in the parent
    bool root = false;  // its descriptor is kept: nothing could open it again
    // Taken from CLOSED only under the lock of the descriptor account, and to CLOSED only
    // from 0 under it: a thread that has counted itself in may use fd without the lock.
    mutable std::atomic<uint32_t> state{CLOSED};
    mutable int fd = -1;
    // The rest is guarded by the lock of the descriptor account.
    mutable bool known = false;  // the identity below was taken when its descriptor was given up
    mutable bool gone = false;   // reopening it failed, or found another directory in its place
    mutable dev_t device = 0;
    mutable ino_t inode = 0;
    mutable bool in_open_list = false;
    mutable std::list<const DirHandle*>::iterator open_place;
    ~DirHandle();
};

namespace {

// Directory descriptors kept at most (the root's aside): enough for the directories listed
// ahead of the search and those with files being searched, so that a walk seldom opens a
// directory twice (one given up while its files are opened is opened again by each thread
// that needs it, under the lock), and no more than a quarter of what the process may open,
// so that the files in flight (and the libraries under the search) seldom find none left.
size_t kept_directories() {
    static const size_t kept = [] {
        struct rlimit limit {};
        const rlim_t allowed = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 64;
        return static_cast<size_t>(std::clamp<rlim_t>(allowed / 4, 4, 256));
    }();
    return kept;
}

// With no file closed and no directory done with for this long while an open waits, whoever
// holds the rest is taken to be waiting too, and the open fails.
constexpr auto PATIENCE = std::chrono::seconds(10);

// What the account counts, for one thread or a few. Every open and close counts: each thread
// does in a slot of its own, on a cache line of its own, so that threads opening and
// closing at once do not take a line from each other. A count is the sum of the slots.
struct alignas(64) CountSlot {
    std::atomic<int64_t> releases{0};    // descriptors closed or left unused, ever
    std::atomic<int64_t> progress{0};    // files closed and directories the walk is done with, ever
    std::atomic<int64_t> open_files{0};  // given out by open_search_file, not yet closed (by any thread)
    std::atomic<int64_t> in_flight{0};   // threads in an open, holding what is not counted yet
};

constexpr size_t COUNT_SLOTS = 64;  // threads beyond these share slots

// Descriptors are the process's: one account for every walk. It is never destroyed, as
// threads that are not waited for may still give descriptors back at the end. Opening a
// file in a directory that has its descriptor takes no lock; everything else does.
struct DescriptorAccount {
    std::mutex lock;
    std::condition_variable released;
    CountSlot slots[COUNT_SLOTS];
    std::atomic<unsigned> slots_taken{0};
    // Read at every release, written only by threads that wait: a line of its own.
    alignas(64) std::atomic<unsigned> waiting{0};  // threads waiting on `released`
    bool recovering = false;             // a thread is trying again after a want of descriptors
    bool exhausted = false;              // one has found that none can be had
    std::list<const DirHandle*> open_list;  // directories with a descriptor, the oldest first
    size_t open_directories = 0;            // the root's aside
};

DescriptorAccount& account() {
    static DescriptorAccount* a = new DescriptorAccount;
    return *a;
}

// Releases made by this thread, which cannot be what it waits for.
thread_local int64_t own_releases = 0;

CountSlot& own_slot(DescriptorAccount& a) {
    thread_local CountSlot* slot = &a.slots[a.slots_taken.fetch_add(1) % COUNT_SLOTS];
    return *slot;
}

void count(DescriptorAccount& a, std::atomic<int64_t> CountSlot::*what, int64_t change) {
    (own_slot(a).*what).fetch_add(change);
}

int64_t total(DescriptorAccount& a, std::atomic<int64_t> CountSlot::*what) {
    int64_t sum = 0;
    for (CountSlot& slot : a.slots) sum += (slot.*what).load();
    return sum;
}

void note_release(DescriptorAccount& a, bool locked) {
    count(a, &CountSlot::releases, 1);
    ++own_releases;
    if (a.waiting.load() == 0) return;
    if (locked) {
        a.released.notify_all();
        return;
    }
    std::lock_guard<std::mutex> hold(a.lock);
    a.released.notify_all();
}

// Counts the thread in as a user of d's descriptor; false when d has none.
bool try_use(const DirHandle& d) {
    uint32_t s = d.state.load(std::memory_order_acquire);
    while ((s & CLOSED) == 0)
        if (d.state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    return false;
}

void end_use(DescriptorAccount& a, const DirHandle& d, bool locked) {
    // The last user leaves a descriptor a thread that waits can give up.
    if (d.state.fetch_sub(1, std::memory_order_acq_rel) == 1 && !d.root) note_release(a, locked);
}

// Takes the descriptor of a handle that nobody uses (its state CLOSED) out of the account,
// under the lock; the caller closes it.
int take_out_directory(DescriptorAccount& a, const DirHandle& d) {
    const int fd = d.fd;
    d.fd = -1;
    if (d.in_open_list) {
        a.open_list.erase(d.open_place);
        d.in_open_list = false;
        --a.open_directories;
    }
    return fd;
}

// Gives up the descriptor of a handle that nobody uses (its state CLOSED), under the lock.
// Its identity is kept, so that opening it again can tell whether it is still the same.
void close_directory(DescriptorAccount& a, const DirHandle& d) {
    struct stat st {};
    if (fstat(d.fd, &st) == 0) {
        d.known = true;
        d.device = st.st_dev;
        d.inode = st.st_ino;
    }
    close(take_out_directory(a, d));
    note_release(a, true);
}

// Counts a descriptor just opened for d in, under the lock, with the thread as its one user.
void install_directory(DescriptorAccount& a, const DirHandle& d, int fd) {
    d.fd = fd;
    a.open_list.push_back(&d);
    d.open_place = std::prev(a.open_list.end());
    d.in_open_list = true;
    ++a.open_directories;
    d.state.store(1, std::memory_order_release);
}


// Closes the oldest directory descriptor nobody uses; false when there is none.
bool give_up_idle_directory(DescriptorAccount& a) {
    for (const DirHandle* d : a.open_list) {
        uint32_t unused = 0;
        if (d->state.compare_exchange_strong(unused, CLOSED, std::memory_order_acq_rel)) {
            close_directory(a, *d);
            return true;
        }
    }
    return false;
}

void trim_open_directories(DescriptorAccount& a) {
    while (a.open_directories > kept_directories() && give_up_idle_directory(a)) {
    }
}

// Opens d from its parent, which is in use; -1 with errno. Idle directories are given up
// while the process has no descriptor for it.
int open_from_parent(DescriptorAccount& a, const DirHandle& d) {
    for (;;) {
        const int fd = platform::open_subdirectory(d.parent->fd, d.name);
        if (fd >= 0) return fd;
        if (!out_of_descriptors(errno) || !give_up_idle_directory(a)) return -1;
    }
}

// Counts the thread in as a user of d's descriptor, under the lock, opening d (and the
// ancestors that gave theirs up) from the nearest open ancestor; -1 with errno when that
// fails.
int use_directory(DescriptorAccount& a, const DirHandle& d) {
    std::vector<const DirHandle*> closed;
    const DirHandle* open = &d;
    for (; !try_use(*open); open = open->parent.get()) {
        if (open->gone || !open->parent) {
            errno = ENOENT;
            return -1;
        }
        closed.push_back(open);
    }
    for (size_t i = closed.size(); i-- > 0;) {
        const DirHandle& child = *closed[i];
        const int fd = open_from_parent(a, child);
        int error = errno;
        bool usable = fd >= 0;
        if (usable && child.known) {
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                error = errno;
                usable = false;
            } else if (st.st_dev != child.device || st.st_ino != child.inode) {
                // Another directory put in the place of the one the walk listed.
                error = ENOENT;
                usable = false;
            }
        }
        if (!usable) {
            if (fd >= 0) close(fd);
            if (!out_of_descriptors(error)) child.gone = true;
            end_use(a, *open, true);
            errno = error;
            return -1;
        }
        install_directory(a, child, fd);
        end_use(a, *open, true);
        open = &child;
    }
    trim_open_directories(a);
    return d.fd;
}

// The first open of a directory whose parent has its descriptor, made without the lock
// (which it takes only to count the descriptor in); false when that cannot be done, and
// the way with the lock must be taken.
bool open_first_time(DescriptorAccount& a, const DirHandle& d) {
    if (!d.parent || !try_use(*d.parent)) return false;
    count(a, &CountSlot::in_flight, 1);
    const int fd = platform::open_subdirectory(d.parent->fd, d.name);
    bool opened = false;
    if (fd >= 0) {
        std::lock_guard<std::mutex> hold(a.lock);
        // Nobody else opens a directory before it is listed, and it was never given up.
        if (!d.known && !d.gone && d.state.load(std::memory_order_acquire) == CLOSED) {
            install_directory(a, d, fd);
            opened = true;
        }
        end_use(a, *d.parent, true);
        count(a, &CountSlot::in_flight, -1);
        if (opened) trim_open_directories(a);
    } else {
        end_use(a, *d.parent, false);
        count(a, &CountSlot::in_flight, -1);
    }
    if (fd >= 0 && !opened) close(fd);
    return opened;
}

// One try of attempt, which may release the lock while it holds a descriptor not yet counted.
template <class Attempt>
int try_once(DescriptorAccount& a, Attempt& attempt) {
    count(a, &CountSlot::in_flight, 1);
    const int result = attempt();
    const int error = errno;
    count(a, &CountSlot::in_flight, -1);
    errno = error;
    return result;
}

// Tries attempt again, with every idle directory given up, each time another thread
// releases a descriptor; fails with EMFILE when nothing the search holds is left to
// release, or nothing has been closed for a long time.
template <class Attempt>
int recover(DescriptorAccount& a, std::unique_lock<std::mutex>& hold, Attempt& attempt) {
    auto quiet_since = std::chrono::steady_clock::now();
    int64_t progress_seen = total(a, &CountSlot::progress);
    for (;;) {
        if (a.exhausted) break;
        while (give_up_idle_directory(a)) {
        }
        const int64_t releases_before = total(a, &CountSlot::releases);
        const int64_t own_before = own_releases;
        const int result = try_once(a, attempt);
        if (result >= 0 || !out_of_descriptors(errno)) return result;
        while (give_up_idle_directory(a)) {
        }
        // Read in this order, against the order in which opens and closes count: a thread
        // seen holding nothing has counted its release already.
        const bool others_hold_nothing =
            total(a, &CountSlot::in_flight) == 0 && total(a, &CountSlot::open_files) == 0 && a.open_directories == 0;
        if (total(a, &CountSlot::releases) - releases_before > own_releases - own_before) continue;  // another thread released one
        if (others_hold_nothing) break;
        if (total(a, &CountSlot::progress) != progress_seen) {
            progress_seen = total(a, &CountSlot::progress);
            quiet_since = std::chrono::steady_clock::now();
        }
        const int64_t seen = total(a, &CountSlot::releases);
        ++a.waiting;
        const bool released =
            a.released.wait_until(hold, quiet_since + PATIENCE, [&] { return total(a, &CountSlot::releases) != seen; });
        --a.waiting;
        if (!released && total(a, &CountSlot::progress) == progress_seen) break;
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
    if (a.waiting.load() != 0) a.released.notify_all();
    errno = error;
    return result;
}

}  // namespace

DirHandle::~DirHandle() {
    DescriptorAccount& a = account();
    int own = -1;
    {
        std::lock_guard<std::mutex> hold(a.lock);
        count(a, &CountSlot::progress, 1);
        if (fd >= 0) own = take_out_directory(a, *this);
    }
    if (own < 0) return;
    close(own);
    note_release(a, false);
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// ELOOP: a directory replaced by a link, which the walk never follows.
bool vanished(int error) {
    return error == ENOENT || error == ENOTDIR || error == EISDIR || error == EINVAL || error == ELOOP;
}

SharedDir open_walk_root(const std::string& dos_dir) {
    DescriptorAccount& a = account();
    std::unique_lock<std::mutex> hold(a.lock);
    const int fd = with_descriptors(hold, [&] { return platform::open_directory(dos_dir); });
    if (fd < 0) return nullptr;
    auto root = std::make_shared<DirHandle>();
    root->root = true;
    root->fd = fd;
    root->state.store(0, std::memory_order_release);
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
    int fd = -1;
    if (try_use(dir) || open_first_time(a, dir)) {
        fd = dir.fd;
    } else {
        std::unique_lock<std::mutex> hold(a.lock);
        fd = with_descriptors(hold, [&] { return use_directory(a, dir); });
        if (fd < 0) return false;
    }
    // Each directory is listed once, from a descriptor not read before.
    const bool listed = platform::list_directory(fd, entries);
    const int error = errno;
    end_use(a, dir, false);
    errno = error;
    return listed;
}

int open_search_file(const DirHandle& dir, const std::string& name, struct stat* info) {
    DescriptorAccount& a = account();
    // Most opens find their directory open: no lock.
    count(a, &CountSlot::in_flight, 1);
    if (try_use(dir)) {
        const int file = platform::open_file_in(dir.fd, name, info);
        const int error = errno;
        if (file >= 0) count(a, &CountSlot::open_files, 1);
        end_use(a, dir, false);
        count(a, &CountSlot::in_flight, -1);
        if (file >= 0 || !out_of_descriptors(error)) {
            errno = error;
            return file;
        }
    } else {
        count(a, &CountSlot::in_flight, -1);
    }
    std::unique_lock<std::mutex> hold(a.lock);
    return with_descriptors(hold, [&] {
        const int dir_fd = use_directory(a, dir);
        if (dir_fd < 0) return -1;
        int file, error;
        // The ancestors just opened again to reach dir are idle now, and can make room.
        do {
            hold.unlock();
            file = platform::open_file_in(dir_fd, name, info);
            error = errno;
            if (file >= 0) count(a, &CountSlot::open_files, 1);
            hold.lock();
        } while (file < 0 && out_of_descriptors(error) && give_up_idle_directory(a));
        end_use(a, dir, true);
        errno = error;
        return file;
    });
}

void close_search_file(int fd) {
    if (fd < 0) return;
    close(fd);
    DescriptorAccount& a = account();
    count(a, &CountSlot::progress, 1);
    count(a, &CountSlot::releases, 1);  // before the file stops being counted
    ++own_releases;
    count(a, &CountSlot::open_files, -1);
    if (a.waiting.load() != 0) {
        std::lock_guard<std::mutex> hold(a.lock);
        a.released.notify_all();
    }
}

}  // namespace delvix::search

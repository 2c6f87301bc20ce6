#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace delvix::search {

// What the search is told by the run: nothing of it is read from elsewhere.
struct SearchSettings {
    std::string temp_dir;       // as typed, ending in a backslash (or empty); only named in reports
    bool has_copy = false;      // the -o copy, which is never searched
    dev_t copy_device = 0;
    ino_t copy_inode = 0;
    unsigned threads = 0;       // threads that search; 0: everything on the caller's thread
};

// An open directory, shared by the units found in it and closed after the last of them.
struct DirHandle {
    int fd = -1;
    explicit DirHandle(int descriptor) : fd(descriptor) {}
    ~DirHandle() {
        if (fd >= 0) close(fd);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
};

using SharedDir = std::shared_ptr<const DirHandle>;

// A unit holds at most this much of its found lines; past it they are printed from a second
// reading when its turn comes, so memory does not grow with what a file holds.
inline constexpr size_t HELD_LINES_LIMIT = 1u << 20;

}  // namespace delvix::search

#include "platform/file_ops.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/host_path.h"

namespace delvix::platform {

int open_regular(int dir_fd, const std::string& host_path, int flags, mode_t mode, struct stat* info) {
    const int fd = openat(dir_fd, host_path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    int failure = 0;
    if (fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // O_NONBLOCK stays: it only kept the open of a FIFO from waiting, and it changes
    // nothing for a regular file.
    if (failure != 0) {
        close(fd);
        errno = failure;
        return -1;
    }
    if (info) *info = st;
    return fd;
}



int open_for_reading(std::string_view dos_path) {
    return open_regular(AT_FDCWD, resolve_host_path(dos_path), O_RDONLY, 0);
}

namespace {

// Cleared once the kernel refuses O_NOATIME (a file of another owner, without the right to
// pass over its access time): from then on no open is made twice.
std::atomic<bool> use_noatime{true};

}  // namespace

int open_file_in(int dir_fd, const std::string& name, struct stat* info) {
    // Reading a file for a search need not write its access time back: one less update of
    // the inode for each file the walk opens.
    if (use_noatime.load(std::memory_order_relaxed)) {
        const int fd = open_regular(dir_fd, name, O_RDONLY | O_NOATIME, 0, info);
        if (fd >= 0 || errno != EPERM) return fd;
        use_noatime.store(false, std::memory_order_relaxed);
    }
    return open_regular(dir_fd, name, O_RDONLY, 0, info);
}

std::FILE* fopen_for_reading(std::string_view dos_path) {
    const int fd = open_for_reading(dos_path);
    if (fd < 0) return nullptr;
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) close(fd);
    return stream;
}

CreateResult create_new_file(std::string_view dos_path, std::FILE** stream) {
    const std::string host = resolve_host_path(dos_path);
    struct stat st;
    if (lstat(host.c_str(), &st) == 0) return CreateResult::exists;
    // The user's own report: the usual mode, as the umask allows.
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? CreateResult::exists : CreateResult::failed;
    std::FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return CreateResult::failed;
    }
    if (stream != nullptr)
        *stream = f;
    else
        std::fclose(f);
    return CreateResult::created;
}

std::time_t clock_seconds() { return std::time(nullptr); }

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace delvix::platform

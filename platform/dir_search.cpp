#include "platform/dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dos_names.h"
#include "platform/host_path.h"

namespace delvix::platform {
namespace {

// One part (base or extension) against its wildcard part. A '?' past the end of the
// name matches nothing, so "READ??" finds "READ" as on DOS.
bool part_matches(std::string_view wild, std::string_view name) {
    size_t w = 0, n = 0;
    size_t star = std::string_view::npos, star_n = 0;
    for (;;) {
        if (w < wild.size()) {
            const char c = wild[w];
            if (c == '*') {
                star = w++;
                star_n = n;
                continue;
            }
            if (n < name.size()) {
                if (c == '?' || dos_fold(c) == dos_fold(name[n])) {
                    ++w;
                    ++n;
                    continue;
                }
            } else if (c == '?') {
                ++w;
                continue;
            }
        } else if (n == name.size()) {
            return true;
        }
        if (star == std::string_view::npos || star_n >= name.size()) return false;
        w = star + 1;
        n = ++star_n;
    }
}

void split_at_last_dot(std::string_view s, std::string_view& base, std::string_view& ext) {
    const size_t dot = s.rfind('.');
    if (dot == std::string_view::npos) {
        base = s;
        ext = {};
    } else {
        base = s.substr(0, dot);
        ext = s.substr(dot + 1);
    }
}

// What an entry is, looking through a link only to see whether it reaches a file: a walk
// that never follows a link to a directory cannot loop.
EntryKind entry_kind(int dir_fd, const char* name, unsigned char type) {
    struct stat st;
    if (type == DT_UNKNOWN) {  // not every file system tells
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    switch (type) {
        case DT_REG:
            return EntryKind::file;
        case DT_DIR:
            return EntryKind::directory;
        case DT_LNK:
            return fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::other;
        default:
            return EntryKind::other;
    }
}

// The kernel's record of one entry, as getdents64 lays it out.
struct KernelDirent {
    uint64_t inode;
    int64_t next_offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

}  // namespace

bool dos_name_matches(std::string_view wildcard, std::string_view name) {
    std::string_view wild_base, wild_ext, base, ext;
    split_at_last_dot(wildcard, wild_base, wild_ext);
    split_at_last_dot(name, base, ext);
    return part_matches(wild_base, base) && part_matches(wild_ext, ext);
}

bool list_directory(int dir_fd, std::vector<DirEntry>& entries) {
    entries.clear();
    if (dir_fd < 0) return false;
    // getdents64 straight on the caller's descriptor: no duplicate and no DIR stream,
    // each a system call more per directory, and each contending with the threads that
    // open and close files for the descriptor table.
    alignas(8) char buffer[32 * 1024];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            entries.clear();
            return false;
        }
        if (n == 0) break;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const KernelDirent*>(buffer + at);
            at += e->length;
            const std::string_view name = e->name;
            // They name this directory and its parent: no caller could use them.
            if (name == "." || name == "..") continue;
            const EntryKind kind = entry_kind(dir_fd, e->name, e->type);
            if (kind != EntryKind::other) entries.push_back({std::string(name), kind});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return true;
}

int open_directory(std::string_view dos_dir) {
    const std::string dir = resolve_host_path(dos_dir);
    return open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_subdirectory(int dir_fd, const std::string& name) {
    return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace delvix::platform

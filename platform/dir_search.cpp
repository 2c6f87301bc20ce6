#include "platform/dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

bool wanted_entry(int dir_fd, const dirent* e, unsigned mask) {
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN) {  // not every file system tells
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    switch (type) {
        case DT_REG:
            return true;
        case DT_DIR:
            return (mask & ATTR_DIRECTORY) != 0;
        case DT_LNK:
            // Only links to files: a walk that never follows a link cannot loop.
            return fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        default:
            return false;
    }
}

}  // namespace

bool dos_name_matches(std::string_view wildcard, std::string_view name) {
    std::string_view wild_base, wild_ext, base, ext;
    split_at_last_dot(wildcard, wild_base, wild_ext);
    split_at_last_dot(name, base, ext);
    return part_matches(wild_base, base) && part_matches(wild_ext, ext);
}

std::vector<FindRecord> find_entries_in(int dir_fd, std::string_view wildcard, unsigned mask) {
    std::vector<FindRecord> found;
    if (wildcard.empty() || dir_fd < 0) return found;
    // fdopendir takes the descriptor over: it gets its own, and the caller keeps dir_fd.
    const int own = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return found;
    DIR* d = fdopendir(own);
    if (d == nullptr) {
        close(own);
        return found;
    }
    rewinddir(d);  // the duplicate shares the position of earlier searches
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) found.clear();
            break;
        }
        const std::string_view name = e->d_name;
        // They name this directory and its parent: no caller could use them.
        if (name == "." || name == "..") continue;
        if (dos_name_matches(wildcard, name) && wanted_entry(own, e, mask)) found.push_back({std::string(name)});
    }
    closedir(d);
    std::sort(found.begin(), found.end(),
              [](const FindRecord& a, const FindRecord& b) { return a.name < b.name; });
    return found;
}

int open_directory(std::string_view dos_dir) {
    const std::string dir = resolve_host_path(dos_dir);
    return open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_subdirectory(int dir_fd, const std::string& name) {
    return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<FindRecord> find_entries(std::string_view dos_spec, unsigned mask) {
    size_t cut = dos_spec.find_last_of("\\/");
    if (cut == std::string_view::npos)
        cut = has_drive_prefix(dos_spec) ? 2 : 0;
    else
        ++cut;
    const std::string_view wildcard = dos_spec.substr(cut);
    if (wildcard.empty()) return {};
    const int dir_fd = open_directory(dos_spec.substr(0, cut));
    std::vector<FindRecord> found = find_entries_in(dir_fd, wildcard, mask);
    if (dir_fd >= 0) close(dir_fd);
    return found;
}

}  // namespace delvix::platform

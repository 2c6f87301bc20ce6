#include "platform/host_path.h"

#include "platform/dos_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

namespace delvix::platform {
namespace {

bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (dos_fold(a[i]) != dos_fold(b[i])) return false;
    return true;
}

// The path as typed, in host form: drive dropped, every separator a '/'.
std::string typed_host_form(std::string_view dos_path) {
    if (has_drive_prefix(dos_path)) dos_path.remove_prefix(2);
    std::string typed(dos_path);
    for (char& c : typed)
        if (c == '\\') c = '/';
    return typed;
}

std::string join(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// The entry of dir equal to name with a-z folded, the first in byte order when
// several are; empty when none is. listed is false when dir cannot be read.
std::string find_folded(const std::string& dir, std::string_view name, bool& listed) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    listed = d != nullptr;
    if (d == nullptr) return {};
    std::string best;
    while (const dirent* e = readdir(d)) {
        std::string_view entry = e->d_name;
        if (equal_folded(entry, name) && (best.empty() || entry < best)) best = entry;
    }
    closedir(d);
    return best;
}

bool is_directory(const std::string& path, const struct stat& lst) {
    if (S_ISDIR(lst.st_mode)) return true;
    if (!S_ISLNK(lst.st_mode)) return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directories already resolved, keyed by their typed host form. A walk opens many files
// of one directory in a row, and each open would otherwise list every parent whose case
// differs. Only directories that existed are kept: a name that did not resolve is
// looked up afresh every time, so files created later (temporary files) are found.
struct CachedDirectory {
    std::string typed;
    std::string host;
};
constexpr size_t DIRECTORY_CACHE_SIZE = 16;
std::array<CachedDirectory, DIRECTORY_CACHE_SIZE> directory_cache;
size_t next_cache_slot = 0;

const std::string* cached_directory(std::string_view typed) {
    for (const CachedDirectory& c : directory_cache)
        if (!c.typed.empty() && c.typed == typed) return &c.host;
    return nullptr;
}

void remember_directory(std::string_view typed, const std::string& host) {
    if (cached_directory(typed) != nullptr) return;
    directory_cache[next_cache_slot] = {std::string(typed), host};
    next_cache_slot = (next_cache_slot + 1) % DIRECTORY_CACHE_SIZE;
}

void forget_directories() {
    for (CachedDirectory& c : directory_cache) c = {};
}

// Resolves typed component by component. stale is set when a directory taken from the
// cache can no longer be read (removed or renamed since), and the result is then void.
std::string resolve_components(const std::string& typed, bool use_cache, bool& stale) {
    struct stat st;
    // Ends of the components in typed, so that typed.substr(0, end) names a prefix.
    std::vector<size_t> starts, ends;
    for (size_t i = 0; i < typed.size();) {
        if (typed[i] == '/') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < typed.size() && typed[j] != '/') ++j;
        starts.push_back(i);
        ends.push_back(j);
        i = j;
    }

    std::string host = typed[0] == '/' ? "/" : "";
    size_t first = 0;
    for (size_t k = ends.size(); use_cache && k > 0; --k) {
        if (const std::string* hit = cached_directory(std::string_view(typed).substr(0, ends[k - 1]))) {
            host = *hit;
            first = k;
            if (first == ends.size() && lstat(host.c_str(), &st) != 0) {
                stale = true;
                return {};
            }
            break;
        }
    }

    for (size_t k = first; k < ends.size(); ++k) {
        const std::string_view name = std::string_view(typed).substr(starts[k], ends[k] - starts[k]);
        std::string candidate = join(host, name);
        bool found = lstat(candidate.c_str(), &st) == 0;
        if (!found && errno == ENOENT && name != "." && name != "..") {
            bool listed = false;
            const std::string entry = find_folded(host, name, listed);
            if (!listed && k == first && first > 0) {
                stale = true;
                return {};
            }
            if (!entry.empty()) {
                candidate = join(host, entry);
                found = lstat(candidate.c_str(), &st) == 0;
            }
        }
        if (!found) return join(host, std::string_view(typed).substr(starts[k]));
        host = std::move(candidate);
        if (is_directory(host, st)) remember_directory(std::string_view(typed).substr(0, ends[k]), host);
    }
    if (typed.back() == '/' && host.back() != '/') host += '/';
    return host;
}

}  // namespace

std::string resolve_host_path(std::string_view dos_path) {
    const std::string typed = typed_host_form(dos_path);
    if (typed.empty()) return typed;
    // A file in a directory resolved before starts from there; any other path is most
    // often found as it is typed.
    const size_t slash = typed.rfind('/');
    if (slash == std::string::npos || slash == 0 || cached_directory(std::string_view(typed).substr(0, slash)) == nullptr) {
        struct stat st;
        if (lstat(typed.c_str(), &st) == 0) return typed;
    }
    bool stale = false;
    std::string host = resolve_components(typed, true, stale);
    if (stale) {
        forget_directories();
        host = resolve_components(typed, false, stale);
    }
    return host;
}

}  // namespace delvix::platform

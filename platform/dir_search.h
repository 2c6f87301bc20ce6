#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace delvix::platform {

// Attribute masks of the DOS directory search.
inline constexpr unsigned ATTR_NORMAL = 0x00;     // regular files (and links to them)
inline constexpr unsigned ATTR_DIRECTORY = 0x10;  // regular files and real directories

struct FindRecord {
    std::string name;  // as the host stores it
};

// The entries of the directory named by the DOS-style path's directory part whose
// names match its last component with DOS wildcard rules, in ascending byte order.
// Never a FIFO, socket or device; never a symbolic link to a directory; never "." or
// "..", which only name the directory itself and its parent (every other name beginning
// with a dot is returned). A missing or unreadable directory gives no entries. The
// result is the caller's own, so nested
// searches never disturb each other.
std::vector<FindRecord> find_entries(std::string_view dos_spec, unsigned mask);

enum class EntryKind { file, directory, other };

struct DirEntry {
    std::string name;
    EntryKind kind;  // file: a regular file or a link to one; directory: a real one
};

// Every file and directory of an open directory, read from the descriptor's position (a
// descriptor just opened reads them all), in ascending byte order; never "." or "..".
// False, with no entries, when the directory cannot be read.
bool list_directory(int dir_fd, std::vector<DirEntry>& entries);

// The same search in a directory already open, so that a walk can go deeper than the
// host's path limit and never looks a name up twice.
std::vector<FindRecord> find_entries_in(int dir_fd, std::string_view wildcard, unsigned mask);

// Opens the directory a DOS-style path names (resolved as resolve_host_path does; the
// empty path is the current directory); -1 when there is none.
int open_directory(std::string_view dos_dir);

// Opens a subdirectory that find_entries_in has just returned, never through a link;
// -1 when it is gone or is no directory.
int open_subdirectory(int dir_fd, const std::string& name);

// DOS wildcard match of one name: base and extension (split at the last dot) are
// matched separately, case-insensitively; '?' matches one character or nothing at the
// end of a part, '*' any run.
bool dos_name_matches(std::string_view wildcard, std::string_view name);

}  // namespace delvix::platform

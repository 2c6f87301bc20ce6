#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace delvix::platform {

enum class EntryKind { file, directory, other };

struct DirEntry {
    std::string name;
    EntryKind kind;  // file: a regular file or a link to one; directory: a real one
};

// Every file and directory of an open directory, read from the descriptor's position (a
// descriptor just opened reads them all), in ascending byte order; never "." or "..".
// False, with no entries, when the directory cannot be read.
bool list_directory(int dir_fd, std::vector<DirEntry>& entries);

// Opens the directory a DOS-style path names (resolved as resolve_host_path does; the
// empty path is the current directory); -1 when there is none.
int open_directory(std::string_view dos_dir);

// Opens a subdirectory that list_directory has just returned, never through a link;
// -1 when it is gone or is no directory.
int open_subdirectory(int dir_fd, const std::string& name);

// DOS wildcard match of one name: base and extension (split at the last dot) are
// matched separately, case-insensitively; '?' matches one character or nothing at the
// end of a part, '*' any run.
bool dos_name_matches(std::string_view wildcard, std::string_view name);

}  // namespace delvix::platform

#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/dir_search.h"
#include "search/search_settings.h"

namespace delvix::search {

// The directories of a walk, opened by name from their parents. At most a few hundred hold
// a descriptor at once whatever the depth: one not in use gives its descriptor up, and is
// opened again from its nearest open ancestor, a name at a time, when it is needed again,
// so no path the host would have to resolve whole (and might find too long) is ever used.
//
// The descriptors the search holds are accounted for here too: an open that finds the
// process out of descriptors gives up directory descriptors not in use, or waits for a
// file another thread holds to be closed, and tries again. Only when nothing the search
// holds can be released does it fail, with errno EMFILE.

// The directory a DOS-style path names (the empty path: the current one); its descriptor
// is kept for as long as the handle lives. Null when there is none.
SharedDir open_walk_root(const std::string& dos_dir);

// A subdirectory by the name a listing gave; nothing is opened until it is used.
SharedDir subdirectory_of(const SharedDir& parent, const std::string& name);

// Lists the directory (platform::list_directory); false, with errno, when it cannot be
// opened or read: ENOENT or ENOTDIR when it is gone or was replaced by something else.
bool list_walk_directory(const DirHandle& dir, std::vector<platform::DirEntry>& entries);

// Opens a regular file (or a link to one) in the directory for reading; -1 with errno on
// failure (ENOENT, ENOTDIR, EISDIR or EINVAL when it is gone or is no regular file). The
// descriptor must be given back with close_search_file.
int open_search_file(const DirHandle& dir, const std::string& name, struct stat* info = nullptr);
void close_search_file(int fd);

// Whether an open failed only because the process has no descriptor left.
bool out_of_descriptors(int error);

// Whether an open failed because the file or its directory went away (or turned into
// something else) after the directory was listed.
bool vanished(int error);

}  // namespace delvix::search

#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace delvix::platform {

// Opens host_path (relative to dir_fd, or AT_FDCWD) with flags, as a regular file or a link to
// one; anything else is refused (EISDIR or EINVAL). O_NONBLOCK keeps a FIFO from stopping the
// open until a peer appears, and changes nothing for a regular file. -1 on failure; the file's
// status goes to info when given.
int open_regular(int dir_fd, const std::string& host_path, int flags, mode_t mode, struct stat* info = nullptr);

// Opens a DOS-style path for reading (resolved as resolve_host_path does); -1 on failure.
int open_for_reading(std::string_view dos_path);

// Opens a regular file (or a link to one) in an open directory, by the name a directory
// search has just returned, without updating its access time where the process may do
// that; -1 on failure. The file's status, which the open checks, goes to info when given.
int open_file_in(int dir_fd, const std::string& name, struct stat* info = nullptr);

// The same as a stdio stream, binary; nullptr on failure.
std::FILE* fopen_for_reading(std::string_view dos_path);

enum class CreateResult { created, exists, failed };

// Creates a new file for writing, atomically and only if no entry of that name exists
// (also none that the case-insensitive look-up resolves to). Never through a link.
CreateResult create_new_file(std::string_view dos_path, std::FILE** stream);

// The calendar clock in whole seconds.
std::time_t clock_seconds();

// How many processors this process may run on (its affinity mask), at least 1.
unsigned usable_processors();

}  // namespace delvix::platform

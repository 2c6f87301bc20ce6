/*
 * Turns DOS-style paths into host paths and applies POSIX calls to them, and finds the running
 * program's own directory through /proc.
 */
#include "tests/dos_file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_ops.h"
#include "platform/host_path.h"

namespace test_support {

using delvix::platform::resolve_host_path;

int open_output_file(std::string_view dos_path) {
    return delvix::platform::open_regular(AT_FDCWD, resolve_host_path(dos_path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                          0600);
}

bool delete_file(std::string_view dos_path) { return unlink(resolve_host_path(dos_path).c_str()) == 0; }

std::string executable_directory() {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
        if (n < 0) return {};
        // readlink cuts a long target without an error, so a result that fills the buffer counts
        // as possibly cut: 256 bytes read into 256 double it to 512 and it is read again.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

}  // namespace test_support

#include <unistd.h>

#include <cstdio>

#include "lister/archive_listing.h"
#include "platform/file_ops.h"
#include "platform/host_path.h"
#include "search/lister_run.h"

namespace delvix::search {

// The lister linked in: no process per archive, the same text and status as the program.
int run_lister(const std::string& archive_dos_path, const std::string& listing_dos_path) {
    std::string listing, error;
    int status = fv::list_archive(platform::resolve_host_path(archive_dos_path), archive_dos_path, listing, error);
    int fd = platform::open_output_file(listing_dos_path);
    if (fd < 0) return -1;  // as the program does when its output cannot be redirected
    size_t done = 0;
    while (done < listing.size()) {
        ssize_t n = write(fd, listing.data() + done, listing.size() - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    // The same word on the error stream as the program gives, for damage and for no archive.
    if (!error.empty()) std::fprintf(stderr, "fv: %s\n", error.c_str());
    return status;
}

}  // namespace delvix::search

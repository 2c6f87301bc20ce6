#include "platform/file_ops.h"
#include "platform/host_path.h"
#include "platform/program_runner.h"
#include "search/lister_run.h"

namespace delvix::search {

// The lister as a program: the fv found beside this executable, never one on PATH.
int run_lister(const std::string& archive_dos_path, const std::string& listing_dos_path) {
    std::string archive = platform::resolve_host_path(archive_dos_path);
    if (!archive.empty() && archive[0] == '-') archive = "./" + archive;
    return platform::run_program({platform::executable_directory() + "fv", archive}, listing_dos_path);
}

}  // namespace delvix::search

#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

struct ExtractorCommand {
    std::vector<std::string> argv;
    std::vector<std::string> unset_env;
};

// The host command that prints one member of an archive to standard output, for the
// DOS extractor prefix of the archive search ("pkunzip -c ", "pak p ", "arc p ",
// "lharc p ", "zoo xp ", "arj p "). archive_host_path is already resolved; member_path
// is the member's path in the archive with backslashes between directories. Archive
// paths and member names are passed so that they can never become an option or a
// wildcard. An unknown prefix gives an empty argv.
ExtractorCommand extractor_command(std::string_view prefix, std::string_view archive_host_path,
                                   std::string_view member_path);

// Resolves the archive path, runs the extractor with its output in out_dos_path and
// returns the exit status as run_program does (-1 for an unknown prefix).
int run_extractor(std::string_view prefix, std::string_view archive_dos_path,
                  std::string_view member_path, std::string_view out_dos_path);

}  // namespace oracle

#pragma once
#include <string>
#include <string_view>

namespace delvix::search {

// Every extension, with its dot, that makes a file an archive; a shortened one counts
// too (".ZI", ".A", ...), as any substring that begins at one of these dots.
inline constexpr std::string_view ARCHIVE_EXTENSIONS = ".ZIP.ARC.LZH.ZOO.PAK.ARJ ";

// Searches the files of `name` in `dir` (empty, or ending in a backslash), then, with
// `recurse`, the same in every subdirectory whose name has no extension, depth first.
void walk_directory(const std::string& dir, const std::string& name, bool recurse);

// Whether a file or member name passes the include and exclude filters; a name turned
// away is reported and counted.
bool admitted_by_filters(std::string_view name);

// Sends a found file to the archive search or the text scanner.
void dispatch_file(const std::string& path);

// The extension of a path from its last dot, folded to upper case; empty without a dot.
std::string upper_extension(std::string_view path);

}  // namespace delvix::search

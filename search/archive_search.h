#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace delvix::search {

// Lists an archive through fv, extracts every member that passes the name filters
// through the archiver of its extension into a temporary file, and searches that.
void search_archive(const std::string& path);

// The command prefix of the archiver for an upper-case extension ("pkunzip -c " for
// ".ZIP"); empty when there is none.
std::string_view extractor_prefix(std::string_view upper_extension);

// Fetches one listing line of at most 254 bytes, its line end kept. A last line without
// a line end is returned too; false at the end of the file or at a read error.
bool fetch_listing_line(std::FILE* file, std::string& line);

}  // namespace delvix::search

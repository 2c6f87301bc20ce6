#pragma once
#include <string>

namespace delvix::search {

// Lists an archive the way "fv ARCHIVE>LISTING" does: the listing text into the file
// listing_dos_path, and fv's exit status (0 complete, 3 usable but incomplete, other
// values: no listing). How fv is reached is chosen at link time.
int run_lister(const std::string& archive_dos_path, const std::string& listing_dos_path);

}  // namespace delvix::search

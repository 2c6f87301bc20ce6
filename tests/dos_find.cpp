/*
 * Splits a DOS path into directory and wildcard, lists the directory and keeps the entries whose
 * kind and name fit.
 */
#include "tests/dos_find.h"

#include <unistd.h>

#include "platform/dir_search.h"
#include "platform/dos_names.h"

namespace test_support {

using namespace delvix::platform;

std::vector<FindRecord> find_entries(std::string_view dos_spec, unsigned mask) {
    size_t cut = dos_spec.find_last_of("\\/");
    // The directory part keeps its separator or drive prefix: "C:*.TXT" and "A\B*" are both cut at
    // 2, while "*.TXT" is cut at 0 and leaves it empty.
    if (cut == std::string_view::npos)
        cut = has_drive_prefix(dos_spec) ? 2 : 0;
    else
        ++cut;
    const std::string_view wildcard = dos_spec.substr(cut);
    std::vector<FindRecord> found;
    if (wildcard.empty()) return found;
    const int dir_fd = open_directory(dos_spec.substr(0, cut));
    if (dir_fd < 0) return found;
    std::vector<DirEntry> entries;
    list_directory(dir_fd, entries);
    close(dir_fd);
    for (DirEntry& e : entries)
        if ((e.kind == EntryKind::file || (mask & ATTR_DIRECTORY) != 0) && dos_name_matches(wildcard, e.name))
            found.push_back({std::move(e.name)});
    return found;
}

}  // namespace test_support

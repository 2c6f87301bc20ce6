#pragma once
#include <string>
#include <string_view>
#include <vector>

// The DOS find-first search, built on the platform's directory listing: the tests state
// the DOS rules through it, the walk itself lists an open directory instead.
namespace test_support {

// Attribute masks of the DOS directory search.
inline constexpr unsigned ATTR_NORMAL = 0x00;     // regular files (and links to them)
inline constexpr unsigned ATTR_DIRECTORY = 0x10;  // regular files and real directories

struct FindRecord {
    std::string name;  // as the host stores it
};

// The entries of the directory named by the DOS-style path's directory part whose
// names match its last component with DOS wildcard rules, in ascending byte order.
// Never a FIFO, socket or device; never a symbolic link to a directory; never "." or
// "..". A missing or unreadable directory gives no entries.
std::vector<FindRecord> find_entries(std::string_view dos_spec, unsigned mask);

}  // namespace test_support

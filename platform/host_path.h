#pragma once
#include <string>
#include <string_view>

namespace delvix::platform {

// Turns a DOS-style path into the host path of the entry it names. A leading drive
// ("C:") is dropped, backslashes become '/', a leading separator makes it absolute.
// Each component is taken as it is when an entry of exactly that name exists, else
// the entry whose name is equal with a-z folded to A-Z (the first in byte order when
// several are). A component that matches nothing is kept as typed, and so is every
// component after it, so a file to be created gets the name as typed.
// The empty path is the current directory ("").
std::string resolve_host_path(std::string_view dos_path);

}  // namespace delvix::platform

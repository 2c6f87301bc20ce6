#pragma once
#include <string>
#include <string_view>

namespace delvix::platform {

// A name from a disk, an archive or the command line as it may be shown on a terminal:
// every byte below 20h (ESC and BEL among them) and DEL (7Fh) becomes '?', and so does a
// C1 control in UTF-8 (C2 80 .. C2 9F, the pair one '?'), since a terminal may obey it as
// it obeys ESC. Every other byte stays: 80h-FFh are CP437 letters in DOS names.
std::string printable_name(std::string_view name);

// a-z to A-Z in place, as DOS folds names; no other byte changes.
void to_upper(std::string& text);

}  // namespace delvix::platform

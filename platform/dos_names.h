#pragma once
#include <string_view>

namespace delvix::platform {

// DOS folds the 26 letters a-z to A-Z and no other byte.
inline unsigned char dos_fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
inline char dos_fold(char c) { return static_cast<char>(dos_fold(static_cast<unsigned char>(c))); }

// A drive ("C:", "a:") at the start of a DOS path: a letter and a colon, nothing else.
inline bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' && dos_fold(path[0]) >= 'A' && dos_fold(path[0]) <= 'Z';
}

}  // namespace delvix::platform

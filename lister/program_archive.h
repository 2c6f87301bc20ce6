#pragma once
#include <cstdint>
#include <string_view>

#include "lister/archive_listing.h"

namespace delvix::lister {

// A DOS program with an archive behind it (a self-extracting archive): the archive, and
// where in the file it begins (the offsets of its members count from there).
struct ProgramArchive {
    ArchiveContents contents;  // format none when the program holds no archive
    uint64_t base = 0;
};

// Reads the archive of a DOS program open as fd: a ZIP found by its end record, as anywhere;
// else the first header of ARJ, LZH, ZOO, ARC or PAK within the program's first
// PROGRAM_SCAN_BYTES, as the DOS archivers' own readers looked for it. An .EXE must begin
// with its "MZ" signature; a .COM (is_com) has none to check.
inline constexpr uint64_t PROGRAM_SCAN_BYTES = 128 * 1024;
ProgramArchive read_program_archive_fd(int fd, bool is_com);

// The same for a program's bytes in memory (a member of an archive).
ProgramArchive read_program_archive(std::string_view bytes, bool is_com);

// Whether a file or member of this name (any case) whose bytes begin with head is a DOS
// program that may have an archive behind it: an .EXE that begins with its signature, or
// any .COM.
bool may_hold_archive(std::string_view name, std::string_view head);

}  // namespace delvix::lister

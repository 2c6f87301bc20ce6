#pragma once
#include <string_view>

#include "lister/archive_bytes.h"
#include "lister/archive_listing.h"

namespace delvix::lister {

// The per-format header readers and the tests of their headers, all over the same window
// reader, for a file and for bytes in memory alike. A reader is called only when its test
// accepted the bytes, and fills format, members, complete and damage (never error: the
// caller decides when a reading is too damaged to be a listing at all).

bool looks_like_zip_start(const ArchiveBytes& bytes);  // a ZIP header at the very start
bool looks_like_zip_end(const ArchiveBytes& bytes);    // an end record that points at a directory
bool looks_like_arc(const ArchiveBytes& bytes);
bool looks_like_lzh(const ArchiveBytes& bytes);
bool looks_like_zoo(const ArchiveBytes& bytes);
bool looks_like_arj(const ArchiveBytes& bytes);

// ZIP: the end record, the central directory and each local header, nothing else unless
// the directory is damaged.
ArchiveContents read_zip(const ArchiveBytes& bytes);
ArchiveContents read_arc(const ArchiveBytes& bytes);  // ARC, or PAK when PAK's marks are found
ArchiveContents read_lzh(const ArchiveBytes& bytes);
ArchiveContents read_zoo(const ArchiveBytes& bytes);
ArchiveContents read_arj(const ArchiveBytes& bytes);

// Splits a stored path at '/' and '\' into the member's directory and name; a leading
// drive or separator and empty components are dropped.
void set_member_path(Member& member, std::string_view stored);

// Marks the reading as cut short by damage; the first reason found is kept.
void note_damage(ArchiveContents& contents, std::string_view reason);

}  // namespace delvix::lister

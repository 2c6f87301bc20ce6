#pragma once
#include <string_view>

#include "lister/archive_listing.h"
#include "lister/file_bytes.h"

namespace fv {

// The per-format readers. Each is called only when its detector accepted the bytes,
// and each fills format, members, complete and damage (never error: read_archive
// decides when a reading is too damaged to be a listing at all).

bool looks_like_zip_start(std::string_view bytes);  // a ZIP header at the very start
bool looks_like_zip_end(std::string_view bytes);    // an end record that points at a directory
bool looks_like_arc(std::string_view bytes);
bool looks_like_lzh(std::string_view bytes);
bool looks_like_zoo(std::string_view bytes);
bool looks_like_arj(std::string_view bytes);

ArchiveContents read_zip(std::string_view bytes);
// The same on a file read as needed: the end record, the central directory and each
// local header, nothing else unless the directory is damaged.
bool looks_like_zip_end(const FileBytes& bytes);
ArchiveContents read_zip(const FileBytes& bytes);
ArchiveContents read_arc(std::string_view bytes);  // ARC, or PAK when PAK's marks are found
ArchiveContents read_lzh(std::string_view bytes);
ArchiveContents read_zoo(std::string_view bytes);
ArchiveContents read_arj(std::string_view bytes);

// Splits a stored path at '/' and '\' into the member's directory and name; a leading
// drive or separator and empty components are dropped.
void set_member_path(Member& member, std::string_view stored);

// Marks the reading as cut short by damage; the first reason found is kept.
void note_damage(ArchiveContents& contents, std::string_view reason);

}  // namespace fv

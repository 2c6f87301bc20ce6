#pragma once
#include <string_view>

namespace delvix::lister {

enum class ArchiveFormat { none, zip, arc, pak, lzh, zoo, arj };

// How each archive format is known outside its header reader: the file extension that makes
// a file an archive, its name in fv's listing, and the DOS archiver command that a failed
// member's report begins with.
struct FormatInfo {
    ArchiveFormat format;
    std::string_view extension;     // upper case, with its dot
    std::string_view listing_name;
    std::string_view report_prefix;
};

inline constexpr FormatInfo ARCHIVE_FORMATS[] = {
    {ArchiveFormat::zip, ".ZIP", "ZIP", "pkunzip -c "},
    {ArchiveFormat::arc, ".ARC", "ARC", "arc p "},
    {ArchiveFormat::lzh, ".LZH", "LZH", "lharc p "},
    {ArchiveFormat::zoo, ".ZOO", "ZOO", "zoo xp "},
    {ArchiveFormat::pak, ".PAK", "PAK", "pak p "},
    {ArchiveFormat::arj, ".ARJ", "ARJ", "arj p "},
};

// The entry of a format; nullptr for none.
const FormatInfo* format_info(ArchiveFormat format);

// The entry whose extension is exactly this upper-case one (".ZIP"); nullptr when none is.
// The extension names the archiver of the report, whatever format the content turns out to be.
const FormatInfo* format_by_extension(std::string_view upper_extension);

// Whether a file whose upper-case extension (from its last dot) is this one is searched as
// an archive. The extension is looked up in the table's extensions run together and closed
// by a blank (".ZIP.ARC.LZH.ZOO.PAK.ARJ "): any piece of that text counts, so a shortened
// extension does too (".ZI", ".A", even "."). Empty is no archive's.
bool is_archive_extension(std::string_view upper_extension);

}  // namespace delvix::lister

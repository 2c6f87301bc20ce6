/*
 * Scans the constant format table row by row, handing out pointers that stay valid for the whole
 * run, or matches against its joined extensions.
 */
#include "lister/archive_formats.h"

#include <string>

namespace delvix::lister {

const FormatInfo* format_info(ArchiveFormat format) {
    for (const FormatInfo& f : ARCHIVE_FORMATS)
        if (f.format == format) return &f;
    return nullptr;
}

const FormatInfo* format_by_extension(std::string_view upper_extension) {
    for (const FormatInfo& f : ARCHIVE_FORMATS)
        if (f.extension == upper_extension) return &f;
    return nullptr;
}

bool is_archive_extension(std::string_view upper_extension) {
    // Joined once, on the first call, then reused.
    static const std::string all = [] {
        std::string text;
        for (const FormatInfo& f : ARCHIVE_FORMATS) text += f.extension;
        return text + ' ';
    }();
    // Searching for an empty text succeeds at 0, so empty must be refused first.
    return !upper_extension.empty() && all.find(upper_extension) != std::string::npos;
}

}  // namespace delvix::lister

#pragma once
#include <string>
#include <string_view>

#include "decode/method_decoder.h"
#include "lister/archive_listing.h"

namespace delvix::decode {

// What a decoder is told in MethodParams::variant, taken from the member's header.
enum class VariantRule {
    none,           // 0
    member_flags,   // lister::Member::flags (ZIP's general purpose bits; LZH's level and OS id)
    method_id,      // the method number itself (ARJ's 1 to 3 share one decoder)
    reduce_factor,  // ZIP's reduce: the method number minus 1, 1 to 4
};

// One method of one format. ARC's rows serve PAK too, which numbers its methods the same way.
struct MethodRow {
    lister::ArchiveFormat format;
    unsigned id;             // the format's method number; unused where stored names the method
    std::string_view stored; // LZH: the method as its header spells it, without dashes
    std::string_view name;   // the name the listing shows
    OpenDecoder open;        // nullptr: listed, never decoded ("unsupported method NAME")
    VariantRule variant = VariantRule::none;
};

// The row of a member's method, or nullptr for a method no row names.
const MethodRow* method_row(lister::ArchiveFormat format, const lister::Member& member);

// The name the listing shows for a member's method: its row's, else "method" and the number
// (LZH: the stored name as it is).
std::string method_name(lister::ArchiveFormat format, const lister::Member& member);

// The open function for a member's method and the params its decoder is told, or nullptr
// when delvix has no decoder for the method.
OpenDecoder method_open(lister::ArchiveFormat format, const lister::Member& member, MethodParams& params);

// The LZH row of a method named as its header spells it (without dashes), or nullptr.
const MethodRow* lzh_method_row(std::string_view stored);

// Whether delvix can decode a member of this format: false for encrypted members and for
// methods it has no decoder for, with the short reason the listing shows.
bool member_decodable(lister::ArchiveFormat format, const lister::Member& member, std::string* reason = nullptr);

// Gives every member of the contents its method's shown name, and marks the ones delvix
// cannot decode, so that the listing offers them as entries with their reason.
void apply_method_table(lister::ArchiveContents& contents);

}  // namespace delvix::decode

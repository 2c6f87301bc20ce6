#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decode/member_reader.h"
#include "lister/archive_listing.h"

namespace {

// What the archive search relies on, checked on every listing: no header line starting
// with '='; after the rule, a backslash only as the last byte of a directory line, which
// never starts with '='; and a closing rule as the last line.
void check_listing(const std::string& listing) {
    size_t pos = 0;
    int rules = 0;
    bool last_was_rule = false;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) __builtin_trap();  // every line ends with a line end
        std::string_view line(listing.data() + pos, end - pos);
        last_was_rule = !line.empty() && line[0] == '=';
        if (last_was_rule) {
            ++rules;
        } else if (rules == 1) {
            size_t backslash = line.find('\\');
            if (backslash != std::string_view::npos && backslash != line.size() - 1) __builtin_trap();
            if (line.empty()) __builtin_trap();
        }
        if (rules > 2) __builtin_trap();
        pos = end + 1;
    }
    if (rules != 2 || !last_was_rule) __builtin_trap();
}

// Decodes a member to its end: it must end, never pass its header's size, and an intact
// verdict needs exactly that size.
void decode_member(std::string_view bytes, fv::ArchiveFormat format, const fv::Member& member) {
    delvix::decode::MemberReader reader;
    delvix::decode::open_member_in_memory(reader, bytes, format, member);
    delvix::decode::Piece piece;
    uint64_t produced = 0;
    while (delvix::decode::read_member(reader, piece)) {
        produced += piece.size;
        if (member.size_known && produced > member.size) __builtin_trap();
    }
    delvix::decode::close_member(reader);
    if (reader.failure.empty() && member.size_known && produced != member.size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fv::ArchiveContents contents = fv::read_archive(bytes);
    if (contents.format == fv::ArchiveFormat::none) {
        if (contents.error.empty()) __builtin_trap();
        return 0;
    }
    if (contents.members.size() > size) __builtin_trap();  // every member costs header bytes
    delvix::decode::apply_method_table(contents);
    check_listing(fv::format_listing(contents, "fuzz.bin"));
    for (const fv::Member& member : contents.members)
        if (delvix::decode::member_decodable(contents.format, member)) decode_member(bytes, contents.format, member);
    return 0;
}

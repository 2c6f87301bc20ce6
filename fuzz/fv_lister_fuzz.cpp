#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decode/member_reader.h"
#include "lister/archive_listing.h"
#include "platform/name_text.h"
#include "lister/format_registry.h"

namespace {

// fv's text and the entries it is made from must agree line for line, in order: a
// directory line is the directory (as names are shown) and its backslash, a member line begins with the shown name
// and a blank, a '-' line gives the path and the reason; nothing but the rules begins with
// '=', no backslash is in a line but the last byte of a directory line, and every member
// comes once.
void check_listing(const delvix::lister::ArchiveContents& contents) {
    const std::string text = delvix::lister::format_listing(contents, "fuzz.bin");
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) __builtin_trap();  // every line ends with a line end
        lines.emplace_back(text.data() + pos, end - pos);
        pos = end + 1;
    }
    std::string_view rule = delvix::lister::listing_footer();
    rule.remove_suffix(1);
    if (lines.size() < 4 || lines[2] != rule || lines.back() != rule || lines[0][0] == '=' || lines[1][0] == '=')
        __builtin_trap();
    std::vector<bool> seen(contents.members.size(), false);
    delvix::lister::ListingEntries entries;
    delvix::lister::ListingEntry entry;
    delvix::lister::start_entries(entries, contents);
    size_t at = 3;
    while (delvix::lister::next_entry(entries, entry)) {
        if (at + 1 >= lines.size()) __builtin_trap();  // an entry without its line
        const std::string_view line = lines[at++];
        if (line.empty() || line[0] == '=') __builtin_trap();
        const size_t backslash = line.find('\\');
        switch (entry.kind) {
            case delvix::lister::ListingEntry::Kind::directory:
                if (line.substr(0, line.size() - 1) != delvix::platform::printable_name(entry.directory) ||
                    backslash != line.size() - 1)
                    __builtin_trap();
                continue;
            case delvix::lister::ListingEntry::Kind::member: {
                // Names are shown as a terminal may show them: C1 controls in UTF-8 as '?'.
                const std::string shown = delvix::platform::printable_name(entry.member->name);
                if (line.substr(0, shown.size()) != shown || line[shown.size()] != ' ' ||
                    entry.member->name.find(' ') != std::string::npos || line[0] == '-')
                    __builtin_trap();
                break;
            }
            case delvix::lister::ListingEntry::Kind::cannot_process:
                if (line != "-" + entry.path + " (" + entry.reason + ")" || entry.reason.empty() ||
                    entry.path.find(' ') != std::string::npos)
                    __builtin_trap();
                break;
        }
        if (backslash != std::string_view::npos) __builtin_trap();
        if (entry.index >= seen.size() || seen[entry.index]) __builtin_trap();
        seen[entry.index] = true;
    }
    if (at != lines.size() - 1) __builtin_trap();  // a line without its entry
    for (bool listed : seen)
        if (!listed) __builtin_trap();
}

// A member decoded to this much is kept, to be listed in its turn when it is an archive, as
// delvix -z does; two levels are enough to reach every path of the nested search's listing.
constexpr size_t KEPT_BYTES = 1 << 20;
constexpr int NESTED_LEVELS = 2;

// Decodes a member to its end: it must end, never pass its header's size, and an intact
// verdict needs exactly that size. Its bytes, when intact and small, go to kept.
void decode_member(std::string_view bytes, delvix::lister::ArchiveFormat format, const delvix::lister::Member& member,
                   std::string& kept) {
    delvix::decode::MemberReader reader;
    delvix::decode::open_member_in_memory(reader, bytes, format, member);
    delvix::decode::Piece piece;
    uint64_t produced = 0;
    kept.clear();
    while (delvix::decode::read_member(reader, piece)) {
        produced += piece.size;
        if (member.size_known && produced > member.size) __builtin_trap();
        if (produced <= KEPT_BYTES) kept.append(reinterpret_cast<const char*>(piece.data), piece.size);
    }
    delvix::decode::close_member(reader);
    if (reader.failure.empty() && member.size_known && produced != member.size) __builtin_trap();
    if (!reader.failure.empty() || produced > KEPT_BYTES) kept.clear();
}

void fuzz_archive(std::string_view bytes, int level) {
    delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    if (contents.format == delvix::lister::ArchiveFormat::none) {
        if (contents.error.empty()) __builtin_trap();
        return;
    }
    if (contents.members.size() > bytes.size()) __builtin_trap();  // every member costs header bytes
    delvix::decode::apply_method_table(contents);
    check_listing(contents);
    std::string kept;
    for (const delvix::lister::Member& member : contents.members) {
        if (!delvix::decode::member_decodable(contents.format, member)) continue;
        decode_member(bytes, contents.format, member, kept);
        if (level < NESTED_LEVELS && !kept.empty() && delvix::lister::starts_like_archive(kept))
            fuzz_archive(kept, level + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_archive(std::string_view(reinterpret_cast<const char*>(data), size), 0);
    return 0;
}

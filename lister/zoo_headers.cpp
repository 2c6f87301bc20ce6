#include <string>

#include "lister/archive_bytes.h"
#include "lister/byte_reader.h"
#include "lister/format_readers.h"

namespace delvix::lister {

namespace {

constexpr uint32_t ZOO_TAG = 0xFDC4A7DC;

// Archive header: text, tag, first entry, its negation (a consistency check), versions.
constexpr uint64_t ARCHIVE_TAG = 20;
constexpr uint64_t ARCHIVE_START = 24;
constexpr uint64_t ARCHIVE_MINUS = 28;
constexpr uint64_t ARCHIVE_HEADER_LEN = 34;  // bytes, up to the version numbers

// Directory entry, fixed part.
constexpr uint64_t ENTRY_TAG = 0;
constexpr uint64_t ENTRY_TYPE = 4;
constexpr uint64_t ENTRY_METHOD = 5;
constexpr uint64_t ENTRY_NEXT = 6;
constexpr uint64_t ENTRY_DATA = 10;
constexpr uint64_t ENTRY_CRC = 18;
constexpr uint64_t ENTRY_SIZE = 20;
constexpr uint64_t ENTRY_PACKED = 24;
constexpr uint64_t ENTRY_DELETED = 30;
constexpr uint64_t ENTRY_SHORT_NAME = 38;
constexpr uint64_t SHORT_NAME_LEN = 13;  // bytes, NUL-terminated 8.3 name
constexpr uint64_t ENTRY_FIXED_LEN = 51;  // bytes, all that a type-1 entry has

// Type-2 entries go on with the variable part's length, a time zone and the entry's CRC-16,
// then the variable part: long-name length, directory length, long name, directory, ...
constexpr uint8_t TYPE_WITH_VARIABLE_PART = 2;
constexpr uint64_t ENTRY_VARIABLE_LEN = 51;
constexpr uint64_t ENTRY_HEADER_CRC = 54;
constexpr uint64_t ENTRY_LEN = 56;  // bytes, without the variable part
constexpr uint64_t VARIABLE_NAME_LEN = 0;
constexpr uint64_t VARIABLE_DIRECTORY_LEN = 1;
constexpr uint64_t VARIABLE_STRINGS = 2;

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

bool looks_like_zoo(const ArchiveBytes& bytes) {
    return fits(bytes, 0, ARCHIVE_HEADER_LEN) && le32(bytes, ARCHIVE_TAG) == ZOO_TAG;
}

ArchiveContents read_zoo(const ArchiveBytes& bytes) {
    ArchiveContents contents;
    contents.format = ArchiveFormat::zoo;
    uint64_t pos = le32(bytes, ARCHIVE_START);
    if (static_cast<uint32_t>(pos + le32(bytes, ARCHIVE_MINUS)) != 0 || pos < ARCHIVE_HEADER_LEN) {
        note_damage(contents, "archive header fails its consistency check");
        return contents;
    }
    while (true) {
        if (!fits(bytes, pos, ENTRY_FIXED_LEN) || le32(bytes, pos + ENTRY_TAG) != ZOO_TAG) {
            note_damage(contents, "directory entry missing or damaged");
            break;
        }
        uint64_t next = le32(bytes, pos + ENTRY_NEXT);
        if (next == 0) {  // the chain ends in an entry that points nowhere
            contents.complete = true;
            break;
        }
        std::string name(until_nul(slice(bytes, pos + ENTRY_SHORT_NAME, SHORT_NAME_LEN)));
        std::string directory;
        if (le8(bytes, pos + ENTRY_TYPE) == TYPE_WITH_VARIABLE_PART) {
            uint64_t variable_len = le16(bytes, pos + ENTRY_VARIABLE_LEN);
            if (!fits(bytes, pos, ENTRY_LEN + variable_len)) {
                note_damage(contents, "directory entry cut short");
                break;
            }
            std::string entry(slice(bytes, pos, ENTRY_LEN + variable_len));
            entry[ENTRY_HEADER_CRC] = entry[ENTRY_HEADER_CRC + 1] = '\0';
            if (crc16_arc(entry) != le16(bytes, pos + ENTRY_HEADER_CRC)) {
                note_damage(contents, "directory entry CRC wrong");
                break;
            }
            std::string_view variable = std::string_view(entry).substr(ENTRY_LEN);
            uint64_t long_len = le8(variable, VARIABLE_NAME_LEN);
            uint64_t dir_len = le8(variable, VARIABLE_DIRECTORY_LEN);
            if (fits(variable, VARIABLE_STRINGS, long_len + dir_len)) {
                std::string_view long_name = until_nul(slice(variable, VARIABLE_STRINGS, long_len));
                if (!long_name.empty()) name = long_name;
                directory = without_trailing_slashes(until_nul(slice(variable, VARIABLE_STRINGS + long_len, dir_len)));
            }
        }
        Member member;
        set_member_path(member, directory.empty() ? name : directory + "/" + name);
        member.size = le32(bytes, pos + ENTRY_SIZE);
        member.packed = le32(bytes, pos + ENTRY_PACKED);
        member.crc = le16(bytes, pos + ENTRY_CRC);
        member.crc_bits = 16;
        uint8_t method = le8(bytes, pos + ENTRY_METHOD);
        member.method_id = method;
        member.data_offset = le32(bytes, pos + ENTRY_DATA);
        bool deleted = le8(bytes, pos + ENTRY_DELETED) != 0;
        // A member cut short is listed all the same: its decoding fails at the end of the file.
        if (!within(bytes, le32(bytes, pos + ENTRY_DATA), member.packed)) note_damage(contents, "member data cut short");
        if (!deleted) contents.members.push_back(std::move(member));
        // Only forward: a chain that loops or runs backwards or past the end is damage.
        if (next <= pos || next >= bytes.size()) {
            note_damage(contents, "directory chain points backwards or past the end");
            break;
        }
        pos = next;
    }
    return contents;
}

}  // namespace delvix::lister

#include <string>

#include "lister/archive_bytes.h"
#include "lister/byte_reader.h"
#include "lister/format_readers.h"

namespace delvix::lister {

namespace {

constexpr uint8_t ARC_MARK = 0x1A;
constexpr uint8_t TYPE_END = 0;
constexpr uint8_t TYPE_OLD_STORED = 1;  // the old short header: no original-size field
constexpr uint8_t TYPE_LAST = 11;       // 10 and 11 are PAK's own methods
constexpr uint8_t TYPE_FIRST_PAK = 10;
constexpr uint8_t PAK_TRAILER_MARK = 0xFE;  // PAK 1.5 and later put extended records after the end

// Header: mark, type (= method), name, packed size, date, time, CRC-16, original size.
constexpr uint64_t HEADER_TYPE = 1;
constexpr uint64_t HEADER_NAME = 2;
constexpr uint64_t NAME_FIELD_LEN = 13;  // bytes, NUL-terminated
constexpr uint64_t HEADER_PACKED = 15;
constexpr uint64_t HEADER_CRC = 23;
constexpr uint64_t HEADER_SIZE = 25;
constexpr uint64_t HEADER_LEN = 29;      // bytes
constexpr uint64_t OLD_HEADER_LEN = 25;  // bytes, type 1
constexpr uint64_t END_LEN = 2;          // bytes

}  // namespace

bool looks_like_arc(const ArchiveBytes& bytes) {
    return bytes.size() >= END_LEN && le8(bytes, 0) == ARC_MARK && le8(bytes, HEADER_TYPE) <= TYPE_LAST;
}

ArchiveContents read_arc(const ArchiveBytes& bytes) {
    ArchiveContents contents;
    contents.format = ArchiveFormat::arc;
    bool pak = false;
    uint64_t pos = 0;
    while (true) {
        if (!fits(bytes, pos, END_LEN)) {
            note_damage(contents, "archive ends before its end marker");
            break;
        }
        if (le8(bytes, pos) != ARC_MARK) {
            note_damage(contents, "header mark missing");
            break;
        }
        uint8_t type = le8(bytes, pos + HEADER_TYPE);
        if (type == TYPE_END) {
            contents.complete = true;
            if (le8(bytes, pos + END_LEN) == PAK_TRAILER_MARK) pak = true;
            break;  // whatever follows (PAK's extended records) names no members
        }
        if (type > TYPE_LAST) {
            note_damage(contents, "unknown header type " + std::to_string(type));
            break;
        }
        uint64_t header_len = type == TYPE_OLD_STORED ? OLD_HEADER_LEN : HEADER_LEN;
        if (!fits(bytes, pos, header_len)) {
            note_damage(contents, "header cut short");
            break;
        }
        Member member;
        set_member_path(member, until_nul(slice(bytes, pos + HEADER_NAME, NAME_FIELD_LEN)));
        member.packed = le32(bytes, pos + HEADER_PACKED);
        member.size = type == TYPE_OLD_STORED ? member.packed : le32(bytes, pos + HEADER_SIZE);
        member.crc = le16(bytes, pos + HEADER_CRC);
        member.crc_bits = 16;
        uint64_t data = pos + header_len;
        member.data_offset = data;
        member.method_id = type;
        if (type >= TYPE_FIRST_PAK) pak = true;
        if (!within(bytes, data, member.packed)) {
            // Listed all the same: its decoding fails at the end of the file.
            contents.members.push_back(std::move(member));
            note_damage(contents, "member data cut short");
            break;
        }
        contents.members.push_back(std::move(member));
        pos = data + contents.members.back().packed;
    }
    if (pak) contents.format = ArchiveFormat::pak;
    return contents;
}

}  // namespace delvix::lister

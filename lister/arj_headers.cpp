#include <string>

#include "lister/archive_bytes.h"
#include "lister/byte_reader.h"
#include "lister/format_readers.h"

namespace delvix::lister {

namespace {

constexpr uint16_t HEADER_ID = 0xEA60;  // bytes 60h EAh
constexpr uint64_t BASIC_SIZE = 2;     // 16-bit size of the basic header that follows it
constexpr uint64_t BASIC_START = 4;
constexpr uint64_t MAX_BASIC_SIZE = 2600;  // bytes, as arj itself limits it
constexpr uint64_t HEADER_CRC_LEN = 4;     // CRC-32 of the basic header, after it
constexpr uint64_t EXT_SIZE_LEN = 2;       // each extended header: size, data, CRC-32

// Within the basic header.
constexpr uint64_t FIRST_HEADER_SIZE = 0;  // where the name starts
constexpr uint64_t FLAGS = 4;
constexpr uint64_t METHOD = 5;
constexpr uint64_t FILE_TYPE = 6;
constexpr uint64_t PACKED = 12;
constexpr uint64_t SIZE = 16;
constexpr uint64_t FILE_CRC = 20;
constexpr uint64_t MIN_FIRST_HEADER_SIZE = 30;  // bytes of fixed fields before the name

constexpr uint8_t FLAG_GARBLED = 0x01;

constexpr uint8_t TYPE_BINARY = 0;
constexpr uint8_t TYPE_TEXT = 1;
constexpr uint8_t TYPE_MAIN = 2;

struct Block {
    std::string basic;       // the basic header
    uint64_t end = 0;        // first byte after it, its CRC and its extended headers
};

// Reads the header at pos. Returns false, with why, when it is damaged; a basic size of
// zero (the end marker) gives an empty basic header.
bool read_block(const ArchiveBytes& bytes, uint64_t pos, Block& block, std::string& why) {
    if (!fits(bytes, pos, BASIC_START) || le16(bytes, pos) != HEADER_ID) {
        why = "header missing";
        return false;
    }
    uint64_t size = le16(bytes, pos + BASIC_SIZE);
    if (size == 0) {
        block.basic.clear();
        block.end = pos + BASIC_START;
        return true;
    }
    if (size > MAX_BASIC_SIZE || size < MIN_FIRST_HEADER_SIZE || !fits(bytes, pos + BASIC_START, size + HEADER_CRC_LEN)) {
        why = "header size wrong or cut short";
        return false;
    }
    block.basic = slice(bytes, pos + BASIC_START, size);
    if (crc32_ieee(block.basic) != le32(bytes, pos + BASIC_START + size)) {
        why = "header CRC wrong";
        return false;
    }
    if (le8(block.basic, FIRST_HEADER_SIZE) > size) {
        why = "header damaged";
        return false;
    }
    uint64_t at = pos + BASIC_START + size + HEADER_CRC_LEN;
    while (true) {
        if (!fits(bytes, at, EXT_SIZE_LEN)) {
            why = "extended header cut short";
            return false;
        }
        uint64_t ext = le16(bytes, at);
        at += EXT_SIZE_LEN;
        if (ext == 0) break;
        if (!within(bytes, at, ext + HEADER_CRC_LEN)) {
            why = "extended header cut short";
            return false;
        }
        at += ext + HEADER_CRC_LEN;
    }
    block.end = at;
    return true;
}

}  // namespace

bool looks_like_arj(const ArchiveBytes& bytes) {
    Block block;
    std::string why;
    return le16(bytes, 0) == HEADER_ID && read_block(bytes, 0, block, why) && !block.basic.empty() &&
           le8(block.basic, FILE_TYPE) == TYPE_MAIN;
}

ArchiveContents read_arj(const ArchiveBytes& bytes) {
    ArchiveContents contents;
    contents.format = ArchiveFormat::arj;
    Block block;
    std::string why;
    if (!read_block(bytes, 0, block, why)) {
        note_damage(contents, "main header: " + why);
        return contents;
    }
    uint64_t pos = block.end;
    while (true) {
        if (!read_block(bytes, pos, block, why)) {
            note_damage(contents, why);
            break;
        }
        if (block.basic.empty()) {
            contents.complete = true;
            break;
        }
        std::string_view h = block.basic;
        uint64_t packed = le32(h, PACKED);
        // A member cut short is listed all the same: its decoding fails at the end of the file.
        const bool cut = !within(bytes, block.end, packed);
        if (cut) note_damage(contents, "member data cut short");
        pos = block.end + packed;
        uint8_t type = le8(h, FILE_TYPE);
        if (type != TYPE_BINARY && type != TYPE_TEXT) {  // directories, labels, chapters
            if (cut) break;
            continue;
        }

        uint8_t flags = le8(h, FLAGS);
        Member member;
        std::string_view name = until_nul(h.substr(le8(h, FIRST_HEADER_SIZE)));
        // arj stores '/' between directories on every host (PATHSYM marks names whose '\' it
        // turned into '/'); other DOS tools left '\'.
        set_member_path(member, name);
        member.size = le32(h, SIZE);
        member.packed = packed;
        member.crc = le32(h, FILE_CRC);
        member.crc_bits = 32;
        member.encrypted = (flags & FLAG_GARBLED) != 0;
        uint8_t method = le8(h, METHOD);
        member.method_id = method;
        member.flags = flags;
        member.data_offset = block.end;
        contents.members.push_back(std::move(member));
        if (cut) break;
    }
    return contents;
}

}  // namespace delvix::lister

#include <string>

#include "lister/archive_bytes.h"
#include "lister/byte_reader.h"
#include "lister/format_readers.h"

namespace delvix::lister {

namespace {

// Fields every header level shares.
constexpr uint64_t COMMON_HEADER_LEN = 22;  // bytes: enough to see the level and the name length
constexpr uint64_t HEADER_METHOD = 2;
constexpr uint64_t METHOD_LEN = 5;          // "-lh5-"
constexpr uint64_t HEADER_PACKED = 7;
constexpr uint64_t HEADER_SIZE = 11;
constexpr uint64_t HEADER_LEVEL = 20;

// Levels 0 and 1: byte 0 is the header length counted from byte 2, byte 1 a checksum.
constexpr uint64_t L0_CHECKSUM = 1;
constexpr uint64_t L0_COUNTED_FROM = 2;
constexpr uint64_t L0_NAME_LEN = 21;
constexpr uint64_t L0_NAME = 22;
constexpr uint64_t L0_MIN_HEADER_LEN = 22;  // counted length with an empty name
constexpr uint64_t L1_MIN_HEADER_LEN = 25;  // adds OS id and the first extended-header size

// Level 2: a 16-bit total header length, CRC at 21, extended headers from 24.
constexpr uint64_t L2_HEADER_LEN = 26;  // bytes, without extended headers
constexpr uint64_t L2_CRC = 21;
constexpr uint64_t L2_OS_ID = 23;
constexpr uint64_t L2_FIRST_EXT_SIZE = 24;
constexpr uint8_t OS_ID_OS9_68K = 'K';

// Level 3: a 16-bit word size (4), a 32-bit total header length at 24, extended headers from 28.
constexpr uint64_t L3_WORD_SIZE = 4;
constexpr uint64_t L3_HEADER_LEN = 32;  // bytes, without extended headers
constexpr uint64_t L3_TOTAL_LEN = 24;
constexpr uint64_t L3_CRC = 21;
constexpr uint64_t L3_FIRST_EXT_SIZE = 28;

// Extended headers: size field, type byte, data; the size counts all of it including the
// next header's size field at its end.
constexpr uint8_t EXT_COMMON = 0x00;     // header CRC
constexpr uint8_t EXT_FILENAME = 0x01;
constexpr uint8_t EXT_DIRECTORY = 0x02;  // parts separated by 0xFF
constexpr uint8_t EXT_FILE_SIZE = 0x42;  // 64-bit packed and original sizes
constexpr uint64_t EXT_FILE_SIZE_LEN = 16;
constexpr uint8_t DIRECTORY_SEPARATOR = 0xFF;

constexpr std::string_view DIRECTORY_METHOD = "lhd";

bool is_method_field(std::string_view field) {
    if (field.size() != METHOD_LEN || field[0] != '-' || field[4] != '-') return false;
    std::string_view family = field.substr(1, 2);
    if (family != "lh" && family != "lz" && family != "pm") return false;
    char c = field[3];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

struct Header {
    uint64_t data_start = 0;
    uint64_t packed = 0;
    uint64_t size = 0;
    uint16_t crc = 0;
    uint8_t os_id = 0;  // levels 1 to 3; 0 in a level 0 header, which has none
    std::string name;
    std::string directory;  // with '/' between its parts, no trailing '/'
    bool has_common_crc = false;
    uint16_t common_crc = 0;
    uint64_t common_crc_at = 0;  // where the header CRC sits, to leave it out of the check
};

// Walks extended headers from the size field at 'at'. Each header must lie below 'limit'.
// Returns the offset just past the final zero size field, or 0 when the chain is damaged.
// ext_total gets the bytes the headers took (level 1 counts them in the packed size).
uint64_t read_extended_headers(const ArchiveBytes& bytes, uint64_t at, uint64_t limit,
                               uint64_t size_field, Header& header, uint64_t& ext_total) {
    ext_total = 0;
    while (true) {
        if (at + size_field > limit || !fits(bytes, at, size_field)) return 0;
        uint64_t len = size_field == L3_WORD_SIZE ? le32(bytes, at) : le16(bytes, at);
        if (len == 0) return at + size_field;
        // A header holds at least its type byte and the next size field.
        if (len < 1 + size_field || len > limit - at - size_field) return 0;
        uint64_t start = at + size_field;
        uint8_t type = le8(bytes, start);
        // The data lies inside the checked limit; only what is used is read.
        const uint64_t data_at = start + 1;
        const uint64_t data_len = len - 1 - size_field;
        if (type == EXT_COMMON && data_len >= 2) {
            header.has_common_crc = true;
            header.common_crc = le16(bytes, data_at);
            header.common_crc_at = data_at;
        } else if (type == EXT_FILENAME) {
            header.name.assign(until_nul(slice(bytes, data_at, data_len)));
        } else if (type == EXT_DIRECTORY) {
            std::string dir = slice(bytes, data_at, data_len);
            for (char& c : dir)
                if (static_cast<uint8_t>(c) == DIRECTORY_SEPARATOR) c = '/';
            while (!dir.empty() && dir.back() == '/') dir.pop_back();
            header.directory = dir;
        } else if (type == EXT_FILE_SIZE && data_len >= EXT_FILE_SIZE_LEN) {
            header.packed = le64(bytes, data_at);
            header.size = le64(bytes, data_at + 8);
        }
        ext_total += len;
        at += len;  // onto the next size field, the last bytes of this header
    }
}

bool header_crc_matches(const ArchiveBytes& bytes, uint64_t pos, uint64_t len, const Header& header) {
    if (!header.has_common_crc) return true;
    uint16_t crc = 0;
    return crc16_arc_blanking(bytes, pos, len, header.common_crc_at, crc) && crc == header.common_crc;
}

// The common end of a level 2 or 3 header of `total` bytes: the file CRC, the extended
// headers and the header CRC they may carry.
bool finish_long_header(const ArchiveBytes& bytes, uint64_t pos, uint64_t total, uint64_t crc_at, uint64_t first_ext,
                        uint64_t size_field, Header& header, uint64_t& ext_total, std::string& why) {
    header.crc = le16(bytes, pos + crc_at);
    if (read_extended_headers(bytes, pos + first_ext, pos + total, size_field, header, ext_total) == 0) {
        why = "extended header damaged";
        return false;
    }
    if (!header_crc_matches(bytes, pos, total, header)) {
        why = "header CRC wrong";
        return false;
    }
    header.data_start = pos + total;
    return true;
}

// Reads one header at pos. Returns false, with why, when it is damaged.
bool read_header(const ArchiveBytes& bytes, uint64_t pos, int level, Header& header, std::string& why) {
    uint64_t ext_total = 0;
    header.packed = le32(bytes, pos + HEADER_PACKED);
    header.size = le32(bytes, pos + HEADER_SIZE);
    if (level == 0 || level == 1) {
        uint64_t counted = le8(bytes, pos);
        uint64_t name_len = le8(bytes, pos + L0_NAME_LEN);
        uint64_t min_len = level == 0 ? L0_MIN_HEADER_LEN : L1_MIN_HEADER_LEN;
        uint64_t total = L0_COUNTED_FROM + counted;
        if (counted < min_len + name_len || !fits(bytes, pos, total)) {
            why = "header length wrong or cut short";
            return false;
        }
        uint8_t sum = 0;
        for (char c : slice(bytes, pos + L0_COUNTED_FROM, counted)) sum = static_cast<uint8_t>(sum + c);
        if (sum != le8(bytes, pos + L0_CHECKSUM)) {
            why = "header checksum wrong";
            return false;
        }
        // Amiga LHA stores a comment after a NUL in the name field.
        header.name.assign(until_nul(slice(bytes, pos + L0_NAME, name_len)));
        header.crc = le16(bytes, pos + L0_NAME + name_len);  // the file CRC follows the name
        header.data_start = pos + total;
        if (level == 1) {
            header.os_id = le8(bytes, pos + L0_NAME + name_len + 2);
            // The packed size of level 1 counts the extended headers that follow the base header.
            header.data_start = read_extended_headers(bytes, pos + total - 2, bytes.size(), 2, header, ext_total);
            uint64_t stated = le32(bytes, pos + HEADER_PACKED);
            if (header.data_start == 0 || (header.packed == stated && ext_total > stated)) {
                why = "extended header damaged";
                return false;
            }
            if (header.packed == stated) header.packed -= ext_total;
        }
        return true;
    }
    if (level == 2) {
        uint64_t total = le16(bytes, pos);
        header.os_id = le8(bytes, pos + L2_OS_ID);
        // LHA for OS-9/68k writes a level-2 length two bytes short.
        if (le8(bytes, pos + L2_OS_ID) == OS_ID_OS9_68K) total += 2;
        if (total < L2_HEADER_LEN || !within(bytes, pos, total)) {
            why = "header length wrong or cut short";
            return false;
        }
        return finish_long_header(bytes, pos, total, L2_CRC, L2_FIRST_EXT_SIZE, 2, header, ext_total, why);
    }
    if (le16(bytes, pos) != L3_WORD_SIZE) {
        why = "level 3 header with an unknown word size";
        return false;
    }
    uint64_t total = le32(bytes, pos + L3_TOTAL_LEN);
    header.os_id = le8(bytes, pos + L2_OS_ID);
    if (total < L3_HEADER_LEN || !within(bytes, pos, total)) {
        why = "header length wrong or cut short";
        return false;
    }
    return finish_long_header(bytes, pos, total, L3_CRC, L3_FIRST_EXT_SIZE, L3_WORD_SIZE, header, ext_total, why);
}

}  // namespace

bool looks_like_lzh(const ArchiveBytes& bytes) {
    return fits(bytes, 0, COMMON_HEADER_LEN) && is_method_field(slice(bytes, HEADER_METHOD, METHOD_LEN)) &&
           le8(bytes, HEADER_LEVEL) <= 3;
}

ArchiveContents read_lzh(const ArchiveBytes& bytes) {
    ArchiveContents contents;
    contents.format = ArchiveFormat::lzh;
    uint64_t pos = 0;
    while (true) {
        // The end is a zero byte. An archive that stops right after a member may have lost
        // members after it: usable, not complete.
        if (pos == bytes.size()) {
            note_damage(contents, "archive ends without its end mark");
            break;
        }
        if (le8(bytes, pos) == 0) {
            contents.complete = true;
            break;
        }
        if (!fits(bytes, pos, COMMON_HEADER_LEN)) {
            note_damage(contents, "header cut short");
            break;
        }
        const std::string method_field = slice(bytes, pos + HEADER_METHOD, METHOD_LEN);
        int level = le8(bytes, pos + HEADER_LEVEL);
        if (!is_method_field(method_field) || level > 3) {
            note_damage(contents, "header damaged");
            break;
        }
        Header header;
        std::string why;
        if (!read_header(bytes, pos, level, header, why)) {
            note_damage(contents, why);
            break;
        }
        // A member cut short is listed all the same: its decoding fails at the end of the file.
        const bool cut = !within(bytes, header.data_start, header.packed);
        if (cut) note_damage(contents, "member data cut short");
        pos = header.data_start + header.packed;
        const std::string_view method = std::string_view(method_field).substr(1, 3);
        if (method == DIRECTORY_METHOD) {
            if (cut) break;
            continue;
        }

        Member member;
        std::string stored = header.directory.empty() ? header.name : header.directory + "/" + header.name;
        set_member_path(member, stored);
        // A path that ends in a separator, with nothing in it, names a directory: some tools
        // store directories so instead of as -lhd- entries.
        if (member.name.empty() && !member.directory.empty() && header.size == 0) {
            if (cut) break;
            continue;
        }
        member.size = header.size;
        member.packed = header.packed;
        member.crc = header.crc;
        member.crc_bits = 16;
        member.method.assign(method);
        member.data_offset = header.data_start;
        member.flags = static_cast<unsigned>(level) << 8 | header.os_id;
        contents.members.push_back(std::move(member));
        if (cut) break;
    }
    return contents;
}

}  // namespace delvix::lister

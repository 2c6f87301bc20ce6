#pragma once
#include <cstdint>
#include <string_view>

namespace delvix::search {

// What the archive's header says of a member, from the columns of its listing line
// after the name: SIZE PACKED METHOD CRC ("-" where the header gives none).
struct ExpectedMember {
    bool size_known = false;
    uint64_t size = 0;
    int crc_bits = 0;  // 16, 32, or 0 when no CRC is known
    uint32_t crc = 0;
};

ExpectedMember parse_member_columns(std::string_view columns);

// True when the extracted file has the expected size and CRC (as far as they are known).
bool extracted_member_matches(std::string_view dos_path, const ExpectedMember& expected);

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size);  // start with 0
uint16_t crc16_update(uint16_t crc, const unsigned char* data, size_t size);  // CRC-16/ARC, start with 0

}  // namespace delvix::search

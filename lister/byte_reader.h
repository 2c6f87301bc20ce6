#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace delvix::lister {

// Little-endian reads from untrusted bytes. Every read names the offset it wants;
// a read that would pass the end gives 0, so a caller that forgot a bounds check
// gets a wrong number, never a read out of the buffer. Callers check fits() first.

inline bool fits(std::string_view bytes, uint64_t offset, uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

inline uint8_t le8(std::string_view bytes, uint64_t offset) {
    return fits(bytes, offset, 1) ? static_cast<uint8_t>(bytes[offset]) : 0;
}

inline uint16_t le16(std::string_view bytes, uint64_t offset) {
    if (!fits(bytes, offset, 2)) return 0;
    return static_cast<uint16_t>(le8(bytes, offset) | le8(bytes, offset + 1) << 8);
}

inline uint32_t le32(std::string_view bytes, uint64_t offset) {
    if (!fits(bytes, offset, 4)) return 0;
    return static_cast<uint32_t>(le16(bytes, offset)) |
           static_cast<uint32_t>(le16(bytes, offset + 2)) << 16;
}

inline uint64_t le64(std::string_view bytes, uint64_t offset) {
    if (!fits(bytes, offset, 8)) return 0;
    return static_cast<uint64_t>(le32(bytes, offset)) |
           static_cast<uint64_t>(le32(bytes, offset + 4)) << 32;
}

// The bytes [offset, offset + length), or an empty view when they are not all there.
inline std::string_view slice(std::string_view bytes, uint64_t offset, uint64_t length) {
    return fits(bytes, offset, length) ? bytes.substr(offset, length) : std::string_view();
}

// A NUL-terminated string inside a fixed field: the bytes before the first NUL.
inline std::string_view until_nul(std::string_view field) {
    size_t end = field.find('\0');
    return end == std::string_view::npos ? field : field.substr(0, end);
}

// CRC-16/ARC (poly 0xA001, reflected): LZH and ZOO headers, and the data of ARC, PAK,
// LZH and ZOO members. Pass the last result to go on over more bytes; start with 0.
uint16_t crc16_arc(std::string_view bytes, uint16_t crc = 0);

// CRC-32 (poly 0xEDB88320): ARJ headers, and the data of ZIP and ARJ members. The same
// running convention, start with 0.
uint32_t crc32_ieee(std::string_view bytes, uint32_t crc = 0);

}  // namespace delvix::lister

#include <libdeflate.h>

#include <array>

#include "lister/byte_reader.h"

namespace fv {

namespace {

constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr auto CRC16_TABLE = make_crc16_table();

}  // namespace

uint16_t crc16_arc(std::string_view bytes, uint16_t crc) {
    for (unsigned char c : bytes) crc = static_cast<uint16_t>(CRC16_TABLE[(crc ^ c) & 0xFF] ^ (crc >> 8));
    return crc;
}

uint32_t crc32_ieee(std::string_view bytes, uint32_t crc) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace fv

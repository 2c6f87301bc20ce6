#include <libdeflate.h>

#include <array>

#include "lister/byte_reader.h"

namespace delvix::lister {

namespace {

// CRC16_TABLES[0] is the byte-at-a-time table; CRC16_TABLES[k] advances a byte's CRC by k
// more zero bytes, so that eight bytes are taken in one step.
constexpr std::array<std::array<uint16_t, 256>, 8> make_crc16_tables() {
    std::array<std::array<uint16_t, 256>, 8> tables{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        tables[0][i] = crc;
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            tables[k][i] = static_cast<uint16_t>((tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF]);
    return tables;
}

constexpr auto CRC16_TABLES = make_crc16_tables();

}  // namespace

uint16_t crc16_arc(std::string_view bytes, uint16_t crc) {
    const auto& t = CRC16_TABLES;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The first byte in the low bits, whatever the machine's byte order.
        uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
        v ^= crc;
        crc = static_cast<uint16_t>(t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^
                                    t[4][(v >> 24) & 0xFF] ^ t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^
                                    t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56]);
    }
    for (; n > 0; --n, ++p) crc = static_cast<uint16_t>(t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8));
    return crc;
}

uint32_t crc32_ieee(std::string_view bytes, uint32_t crc) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace delvix::lister

/*
 * Checks an unpacked file against the size and CRC that its archive listing gave.
 * parse_member_columns splits the columns and records each value it can read;
 * extracted_member_matches then reads the file in pieces, updates the CRC of the recorded width
 * and compares. Both CRCs take one byte per step through tables built at compile time.
 */
#include "search/member_check.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace delvix::search {

namespace {

template <typename T, T POLY>
constexpr std::array<T, 256> reflected_table() {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Entry i is i after eight shifts, low bit first, with POLY mixed in whenever a 1 falls
        // out. For i = 128 seven plain shifts leave 1, and the eighth gives POLY itself.
        T c = static_cast<T>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ POLY) : static_cast<T>(c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr auto CRC32_TABLE = reflected_table<uint32_t, 0xEDB88320u>();
constexpr auto CRC16_TABLE = reflected_table<uint16_t, 0xA001>();

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool parse_decimal(std::string_view s, uint64_t& value) {
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so the sum cannot overflow;
    // longer text is refused.
    if (s.empty() || s.size() > 19) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool parse_hex(std::string_view s, uint32_t& value) {
    value = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
    // Undoing the final inversion on entry lets a result be passed back in for the next piece; a
    // start of 0 becomes 0xFFFFFFFF.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = CRC32_TABLE[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint16_t crc16_update(uint16_t crc, const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) crc = static_cast<uint16_t>(CRC16_TABLE[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

ExpectedMember parse_member_columns(std::string_view columns) {
    ExpectedMember expected;
    std::vector<std::string_view> w = words(columns);
    // A listing from another lister may carry no such columns: then nothing is known.
    if (w.size() < 4) return expected;
    uint64_t size = 0;
    if (parse_decimal(w[0], size)) {
        expected.size_known = true;
        expected.size = size;
    }
    uint32_t crc = 0;
    // The digit count sets the width: BB3D is a 16-bit CRC, CBF43926 a 32-bit one, and "-" is
    // neither. It also keeps parse_hex, which has no length check, within 32 bits.
    if ((w[3].size() == 8 || w[3].size() == 4) && parse_hex(w[3], crc)) {
        expected.crc_bits = w[3].size() == 8 ? 32 : 16;
        expected.crc = crc;
    }
    return expected;
}

bool extracted_member_matches(std::string_view dos_path, const ExpectedMember& expected) {
    // With nothing known to compare, the file is accepted without being opened.
    if (!expected.size_known && expected.crc_bits == 0) return true;
    int fd = platform::open_for_reading(dos_path);
    if (fd < 0) return false;
    uint64_t size = 0;
    uint32_t crc32 = 0;
    uint16_t crc16 = 0;
    static std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        // An interrupted read moved no data, so it is repeated; this must come before the test
        // that takes other errors as a mismatch.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        size += static_cast<uint64_t>(n);
        if (expected.crc_bits == 32) crc32 = crc32_update(crc32, buffer.data(), static_cast<size_t>(n));
        if (expected.crc_bits == 16) crc16 = crc16_update(crc16, buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    if (expected.size_known && size != expected.size) return false;
    if (expected.crc_bits == 32 && crc32 != expected.crc) return false;
    if (expected.crc_bits == 16 && crc16 != expected.crc) return false;
    return true;
}

}  // namespace delvix::search

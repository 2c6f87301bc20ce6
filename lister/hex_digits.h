#pragma once
#include <cstdint>
#include <string>

namespace delvix::lister {

// The low `digits` hex digits of value, upper case, leading zeros kept: CRCs as listed and reported.
inline std::string hex_digits(uint32_t value, int digits) {
    std::string text;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += "0123456789ABCDEF"[(value >> shift) & 0xF];
    return text;
}

}  // namespace delvix::lister

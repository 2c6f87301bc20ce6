/*
 * Builds a JSON string literal from arbitrary bytes in one left-to-right pass. append_json_string
 * copies plain ASCII in runs and stops at each byte that needs a decision: utf8_length settles
 * those from 80h up, and append_u_escape writes the escapes that have no short form. Output is
 * only appended, so what out already holds stays.
 */
#include "forms/json_text.h"

namespace delvix::forms {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at the front of s, or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
size_t utf8_length(std::string_view s) {
    // The caller must pass at least one byte.
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // E0 80 80 would be an overlong NUL and ED A0 80 the surrogate D800; narrowing the second
        // byte's range rejects both.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    }
    return n;
}

void append_u_escape(std::string& out, unsigned code) {
    out += "\\u";
    out += HEX[(code >> 12) & 0xF];
    out += HEX[(code >> 8) & 0xF];
    out += HEX[(code >> 4) & 0xF];
    out += HEX[code & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII runs are the common case: copied whole.
        size_t run = i;
        while (run < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[run]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
            ++run;
        }
        out.append(bytes.data() + i, run - i);
        i = run;
        // The run may have reached the end, where bytes[i] would be out of range.
        if (i == bytes.size()) break;
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x80) {
            if (const size_t n = utf8_length(bytes.substr(i))) {
                out.append(bytes.data() + i, n);
                i += n;
            } else {
                append_u_escape(out, 0xDC00 | b);
                ++i;
            }
            continue;
        }
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: append_u_escape(out, b); break;
        }
        ++i;
    }
    out += '"';
}

}  // namespace delvix::forms

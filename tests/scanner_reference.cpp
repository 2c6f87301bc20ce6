/*
 * Turns a byte string into lines of at most 80 characters and keeps those that satisfy an
 * expression of patterns joined by | and &. scan takes lines from read_text_line until Stream
 * reports its end; line_matches cuts the expression into terms, and wild_match tries a term from
 * successive starts in the line. Patterns must arrive in upper case, since only the text is
 * folded.
 */
#include "tests/scanner_reference.h"

#include <cstring>

namespace reference {

namespace {

unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Reads as NUL past the string's own NUL.
unsigned char at(const char* s, size_t len, size_t i) { return i < len ? static_cast<unsigned char>(s[i]) : 0; }

}  // namespace

bool wild_match(const char* pattern, const char* text) {
    size_t plen = std::strlen(pattern), tlen = std::strlen(text);
    if (tlen == 0) return false;
    for (size_t s = 0; at(text, tlen, s) != 0; ++s) {
        size_t p = s, q = 0;
        bool ok = true;
        bool done = false;
        while (at(pattern, plen, q) != 0 && ok) {
            unsigned char c = at(pattern, plen, q);
            if (c == '\\') {
                ++q;
                if (fold(at(text, tlen, p)) != at(pattern, plen, q)) ok = false;
                ++p;
                ++q;
            } else if (c == '.') {
                ++p;
                ++q;
            } else if (c == '*') {
                ++q;
                if (at(pattern, plen, q) == '\\') ++q;
                unsigned char t = at(pattern, plen, q);
                // Two stars together consume exactly one character: A**B matches AXB.
                if (t == '*') {
                    ++p;
                    ++q;
                } else {
                    // A star runs to the first occurrence of the next pattern character and does
                    // not go back for a later one: A*BC misses ABXBC, because C is compared with
                    // X. A dot right after the star is dropped, and a star ending the pattern
                    // accepts the rest.
                    if (t == '.') {
                        ++q;
                        t = at(pattern, plen, q);
                    }
                    if (t == 0) {
                        done = true;
                        break;
                    }
                    while (at(text, tlen, p) != 0 && fold(at(text, tlen, p)) != t) ++p;
                    ++p;
                    ++q;
                }
            } else {
                if (fold(at(text, tlen, p)) != c) ok = false;
                ++p;
                ++q;
            }
        }
        if (done || ok) return true;
    }
    return false;
}

bool line_matches(const std::string& upper_expression, const char* line) {
    std::string buffer = upper_expression;
    std::vector<std::pair<char, const char*>> chain;
    char* b = buffer.data();
    const char* start = b;
    for (size_t i = 0; b[i] != 0;) {
        if (b[i] == '\\') {
            // A backslash at the very end stops the cutting, because a step of two would pass the
            // NUL.
            if (b[i + 1] == 0) break;
            i += 2;
        } else if (b[i] == '|' || b[i] == '&') {
            chain.push_back({b[i], start});
            b[i] = 0;
            start = b + i + 1;
            ++i;
        } else {
            ++i;
        }
    }
    chain.push_back({0, start});
    bool m = false;
    // Terms are judged from left to right without precedence: with A&B|C, a line holding only C
    // fails at A, and C is not tried.
    for (const auto& [op, text] : chain) {
        m = wild_match(text, line);
        if (m && op == '|') return true;
        if (!m && op != '|') return false;
    }
    return m;
}

namespace {

struct Stream {
    const std::string& bytes;
    size_t pos = 0;
    bool eof = false;
    int pushed = -1;
    int get() {
        if (pushed >= 0) {
            int c = pushed;
            pushed = -1;
            return c;
        }
        // eof is set by a read past the last byte, not by reading that byte.
        if (pos >= bytes.size()) {
            eof = true;
            return -1;
        }
        return static_cast<unsigned char>(bytes[pos++]);
    }
    void unget(int c) { pushed = c; }
};

// The end of the file reads as a value below 20h.
bool printable(int c) { return c >= 0x20; }

void read_text_line(char* buffer, int limit, Stream& stream, uint32_t& characters) {
    buffer[0] = 0;
    int c = 0;
    for (;;) {
        if (stream.eof) break;
        c = stream.get();
        // Skipped control bytes and the read that finds the end count too: ab and a line feed give
        // 4.
        ++characters;
        if (printable(c)) break;
    }
    if (stream.eof) return;
    int i = 0;
    while (i < limit - 1 && printable(c) && !stream.eof) {
        buffer[i] = static_cast<char>(c);
        c = stream.get();
        ++characters;
        ++i;
    }
    // With the buffer full, one character has been read ahead; it is put back and uncounted,
    // because the next call reads and counts it again.
    if (i == limit - 1) {
        if (!stream.eof) stream.unget(c);
        --characters;
    }
    buffer[i] = 0;
}

}  // namespace

Result scan(const std::string& bytes, const std::string& upper_expression) {
    Result result;
    Stream stream{bytes};
    char line[81];
    // The last line is tested too, also when the end of the file came while reading it.
    for (;;) {
        read_text_line(line, 81, stream, result.characters);
        if (line[0] != 0 && line_matches(upper_expression, line)) result.lines.emplace_back(line);
        if (stream.eof) break;
    }
    return result;
}

}  // namespace reference

#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace delvix::search {

// Finds a literal in a buffer with the matcher's case rule: a text byte folded from
// a-z to A-Z must equal the literal's byte. Two well-chosen bytes of the literal are
// compared 16 positions at a time; each hit of both is then checked in full.
struct LiteralFinder {
    std::string literal;     // upper case, as in the pattern
    size_t first_offset = 0; // the two probe positions inside the literal
    size_t second_offset = 0;
};

LiteralFinder make_literal_finder(std::string_view literal);

// The first position >= from where the whole literal lies inside [0, size), or size.
size_t find_literal(const LiteralFinder& finder, const unsigned char* data, size_t size, size_t from);

}  // namespace delvix::search

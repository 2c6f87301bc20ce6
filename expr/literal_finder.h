#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace delvix::expr {

// Finds a literal in a buffer with the matcher's case rule: a text byte folded from
// a-z to A-Z must equal the literal's byte. Two or three well-chosen bytes of the literal
// are compared 16 or 32 positions at a time; each hit of all is then checked in full.
struct LiteralFinder {
    std::string literal;     // upper case, as in the pattern
    size_t first_offset = 0; // the two probe positions inside the literal
    size_t second_offset = 0;
    size_t third_offset = 0;  // a third one, where the literal is long enough; else a repeat
    bool third_pays = false;  // whether the first two are common enough for the third to pay
    // A probe holds where (byte | case_bit) == want: 20h for a letter, which then takes
    // both cases, else 0.
    unsigned char case_bit1 = 0, want1 = 0;
    unsigned char case_bit2 = 0, want2 = 0;
    unsigned char case_bit3 = 0, want3 = 0;
};

LiteralFinder make_literal_finder(std::string_view literal);

// Several literals searched in one pass: a position is a candidate when the probe bytes
// of any of them are there.
struct LiteralGroup {
    std::vector<LiteralFinder> finders;
    size_t reach = 0;  // the furthest probe offset of all of them
};

LiteralGroup make_literal_group(const std::vector<std::string>& literals);

// The first position >= from where one of the literals lies wholly inside [0, size), or
// size. Never reads outside [0, size). An empty literal is never found.
size_t find_literal(const LiteralFinder& finder, const unsigned char* data, size_t size, size_t from);
size_t find_any_literal(const LiteralGroup& group, const unsigned char* data, size_t size, size_t from);

// The vector code in use: the best the processor has, unless a test asks for less.
enum class SimdLevel { none, sse2, avx2 };
SimdLevel best_simd_level();
// Takes the given level or the best one the processor has, whichever is lower.
void set_simd_level(SimdLevel level);

}  // namespace delvix::expr

#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The scanner and the matcher exactly as their algorithms are written, one character
// at a time over NUL-terminated strings, kept as the reference for the fast scanner.
namespace reference {

bool wild_match(const char* pattern, const char* text);

// Cuts the expression in place at unquoted '|' and '&' and evaluates the chain.
bool line_matches(const std::string& upper_expression, const char* line);

struct Result {
    std::vector<std::string> lines;  // the matching lines, in order
    uint32_t characters = 0;
};

// The line reader with its pushback and counters, and the scanner loop, over bytes.
Result scan(const std::string& bytes, const std::string& upper_expression);

}  // namespace reference

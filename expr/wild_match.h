#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/dos_names.h"

namespace delvix::expr {

// Folds a-z to A-Z; every other byte stays as it is.
inline unsigned char fold(unsigned char c) { return platform::dos_fold(c); }

// Looks for the pattern anywhere in the text. The pattern is already upper case and is
// compared as stored; each text byte is folded first. '\' makes the next character
// literal, '.' takes any one character, '*' skips to the first occurrence of the
// character after it and never backtracks. Both strings read as NUL past their end.
bool wild_match(std::string_view pattern, std::string_view text);

// Where the pattern matches in the text, left to right without overlap: [begin, end) of
// each stretch it takes, for showing a found line's matches.
struct MatchSpan {
    size_t begin;
    size_t end;
};
void wild_match_spans(std::string_view pattern, std::string_view text, std::vector<MatchSpan>& spans);

}  // namespace delvix::expr

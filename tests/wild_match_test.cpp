#include <gtest/gtest.h>

#include "expr/wild_match.h"

using delvix::expr::wild_match;

namespace {

struct MatchCase {
    const char* pattern;
    const char* text;
    bool expected;
};

const MatchCase MATCH_CASES[] = {
    {"ABC", "xxabcxx", true},          // found anywhere, text folded
    {"ABC", "xxabxcx", false},
    {"abc", "abc", false},             // the pattern is compared as stored
    {"A.C", "ABC", true},
    {"A.C", "A-C", true},
    {"A\\.C", "A.C", true},
    {"A\\.C", "ABC", false},
    {"A*C", "ABBBC", true},
    {"A*C", "AC", true},
    {"A*CD", "ACXCD", false},          // no backtracking: the star commits to the first C
    {"AB*X", "ABC", true},             // a missing star target at the end does not fail
    {"*A", "BBB", true},
    {"A*B*C", "AXCYB", true},
    {"AB*XY", "ABC", false},           // after a missing target the next literal meets the end
    {"ABC.", "ABC", true},             // a dot takes even the end of the text
    {"ABC..", "ABC", true},
    {"A**", "AB", true},
    {"A**", "A", true},
    {"A**B", "AXB", true},             // a doubled star takes one character
    {"A**B", "AB", false},
    {"*\\.EXE", "FOO.EXE", true},      // the backslash after a star quotes nothing
    {"*\\.EXE", "EXE.TXT", true},
    {"*\\.EXE", "FOO.TXT", false},
    {"*..X", "A.X", true},             // after a star-dot the next character is literal
    {"*..X", "AXX", false},
    {"*.\\X", "A\\X", true},
    {"*.*B", "A*B", true},
    {"A*.*B", "AX*B", true},
    {"A*.*B", "AXB", false},
    {"***Y", "XY", true},
    {"***Y", "XZY", true},
    {"ABC\\", "xxABC", true},          // a trailing backslash anchors at the end
    {"ABC\\", "ABC", true},
    {"ABC\\", "ABCxx", false},
    {"*", "anything", true},
    {"", "x", true},
    {"", "", false},                   // nothing matches the empty text
    {"*", "", false},
    {"\xE9T\xC9", "\xE9t\xC9", true},  // bytes 80h-FFh are never folded
    {"\xC9", "\xE9", false},
    {"AB", "A", false},
    {"A\\B", "AB", true},
    {"A\\", "A", true},
    {"\\", "x", false},                // a lone backslash needs the end at the start: never
    {"*X\\", "ABC", true},             // the scan for X runs past the end, which the anchor meets
};

}  // namespace

TEST(WildMatch, TableOfCases) {
    for (const MatchCase& c : MATCH_CASES)
        EXPECT_EQ(wild_match(c.pattern, c.text), c.expected) << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

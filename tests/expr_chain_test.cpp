#include <gtest/gtest.h>

#include <string>

#include "expr/expr_chain.h"
#include "expr/matcher.h"
#include "expr/required_literals.h"

using namespace delvix::expr;

namespace {

struct ChainCase {
    const char* expression;  // upper case, as the driver hands it over
    const char* line;
    bool expected;
};

const ChainCase CHAIN_CASES[] = {
    {"A&B|C", "A C", true},     // A & (B | C)
    {"A&B|C", "C", false},
    {"A&B|C", "AB", true},
    {"A|B&C", "A", true},       // A | (B & C)
    {"A|B&C", "B", false},
    {"A|B&C", "B C", true},
    {"A\\|B", "A|B", true},     // an escaped operator is a character
    {"A\\|B", "A", false},
    {"A\\&B", "xa&bx", true},
    {"ABC\\", "xxABC", true},
    {"ABC\\", "ABCxx", false},
    {"A|", "zzz", true},        // an empty subexpression matches any line
    {"|A", "zzz", true},
    {"A&", "zzz", false},
    {"A&", "a", true},
    {"&", "q", true},
};

}  // namespace

TEST(ExprChain, EvaluatesFromTheRight) {
    for (const ChainCase& c : CHAIN_CASES) {
        ExprChain chain;
        split_expression(chain, c.expression);
        EXPECT_EQ(line_matches(chain, c.line), c.expected) << c.expression << " on '" << c.line << "'";
    }
}

TEST(ExprChain, CutsAtUnquotedOperators) {
    ExprChain chain;
    EXPECT_EQ(split_expression(chain, "AB|\\&C&&D\\"), 4);
    EXPECT_EQ(chain.entries[0].text, "AB");
    EXPECT_EQ(chain.entries[0].op, '|');
    EXPECT_EQ(chain.entries[1].text, "\\&C");
    EXPECT_EQ(chain.entries[1].op, '&');
    EXPECT_EQ(chain.entries[2].text, "");
    EXPECT_EQ(chain.entries[2].op, '&');
    EXPECT_EQ(chain.entries[3].text, "D\\");
    EXPECT_EQ(chain.entries[3].op, 0);
}

TEST(ExprChain, StopsAtTheFirstDecidingSubexpression) {
    // A later subexpression is never matched once the outcome is settled: an
    // expression that would match differs only in its unreached part.
    ExprChain chain;
    split_expression(chain, "X|Y&Z");
    EXPECT_TRUE(line_matches(chain, "X"));
    split_expression(chain, "X&Y|Z");
    EXPECT_FALSE(line_matches(chain, "YZ"));
}

TEST(ExprChain, AcceptsSixtyThreeOperators) {
    std::string expression = "A";
    for (int i = 0; i < 63; ++i) expression += "|A";
    ExprChain chain;
    EXPECT_EQ(split_expression(chain, expression), 64);
    EXPECT_TRUE(line_matches(chain, "a"));
}

TEST(ExprChain, SixtyFourthOperatorIsTooMany) {
    std::string expression = "A";
    for (int i = 0; i < 64; ++i) expression += "&A";
    ExprChain chain;
    EXPECT_EQ(split_expression(chain, expression), SPLIT_TOO_MANY);
    EXPECT_EQ(chain.count, 0);
}

TEST(RequiredLiterals, LongestRunEveryMatchHolds) {
    struct Case {
        const char* pattern;
        const char* literal;
    } cases[] = {
        {"NEEDLE", "NEEDLE"},
        {"A.CDE", "CDE"},
        {"A*FOOBAR", "FOOBAR"},   // the first F after A must be followed by OOBAR
        {"*FOO", "FOO"},
        {"*F", ""},               // matches every line
        {"AB*X", "AB"},           // X alone after a star is not needed
        {"*..XY", ".XY"},          // after a star-dot the target is literal
        {"AB\\", "AB"},
        {"*A\\", ""},
        {"A\\.B", "A.B"},
        {"**AB", "AB"},
        {"", ""},
        {".", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(required_literal(c.pattern), c.literal) << c.pattern;
}

TEST(RequiredLiterals, ChainSets) {
    ExprChain chain;
    split_expression(chain, "FOO|BARX");
    LiteralSet set = required_literals(chain);
    EXPECT_FALSE(set.any);
    EXPECT_EQ(set.literals, (std::vector<std::string>{"BARX", "FOO"}));

    split_expression(chain, "FOO&BARX");
    set = required_literals(chain);
    EXPECT_EQ(set.literals, (std::vector<std::string>{"BARX"}));

    split_expression(chain, "FOO|*X");
    EXPECT_TRUE(required_literals(chain).any);

    split_expression(chain, "*X&FOO");
    EXPECT_EQ(required_literals(chain).literals, (std::vector<std::string>{"FOO"}));
}

TEST(Matcher, TestsOnlyTheLinesAroundTheLiteralsAMatchNeeds) {
    struct Case {
        const char* expression;
        bool every_line;
        std::string_view text;  // for a matcher with literals: where the first of them lies
        size_t candidate;
    } cases[] = {
        {"NEEDLE", false, "a NeedlE", 2},
        {"FOO|BARX", false, "bar barx foo", 4},
        {"*X&FOO", false, "x fo foo", 5},
        {"A.B&*F", false, "x.. aXb", 4},
        {"FOO|*X", true, "", 0},   // the star's side needs no literal
        {"A|", true, "", 0},       // nor does an empty subexpression
        {".", true, "", 0},
    };
    for (const Case& c : cases) {
        Matcher matcher;
        ASSERT_TRUE(make_matcher(matcher, c.expression));
        EXPECT_EQ(tests_every_line(matcher), c.every_line) << c.expression;
        if (c.every_line) continue;
        const auto* data = reinterpret_cast<const unsigned char*>(c.text.data());
        EXPECT_EQ(next_candidate(matcher, data, c.text.size(), 0), c.candidate) << c.expression;
        EXPECT_TRUE(matches_line(matcher, c.text.substr(c.candidate))) << c.expression;
    }
    std::string too_many = "A";
    for (int i = 0; i < 64; ++i) too_many += "|A";
    Matcher matcher;
    EXPECT_FALSE(make_matcher(matcher, too_many));
}

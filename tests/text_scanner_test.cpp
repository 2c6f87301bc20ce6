#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "expr/expr_chain.h"
#include "expr/wild_match.h"
#include "platform/name_text.h"
#include "expr/literal_finder.h"
#include "expr/matcher.h"
#include "search/text_scanner.h"
#include "tests/scanner_reference.h"

using namespace delvix;

namespace {

struct Scanned {
    std::vector<std::string> lines;
    uint32_t characters = 0;
    uint32_t found = 0;
};

void collect(std::string_view line, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(line);
}

Scanned scan(const std::string& bytes, const std::string& expression, size_t read_size = search::SCAN_BLOCK_SIZE) {
    std::string upper = expression;
    platform::to_upper(upper);
    expr::Matcher matcher;
    expr::make_matcher(matcher, upper);
    int fd = memfd_create("scan", 0);
    size_t done = 0;
    while (done < bytes.size()) done += static_cast<size_t>(write(fd, bytes.data() + done, bytes.size() - done));
    lseek(fd, 0, SEEK_SET);
    Scanned s;
    search::ScanCounts counts = search::scan_descriptor(fd, matcher, collect, &s.lines, read_size);
    close(fd);
    s.characters = counts.characters;
    s.found = counts.lines_found;
    return s;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Runs the body once with each vector code the processor has, and the plain code.
template <class Body>
void at_every_simd_level(Body body) {
    const expr::SimdLevel best = expr::best_simd_level();
    for (expr::SimdLevel level : {expr::SimdLevel::none, expr::SimdLevel::sse2, expr::SimdLevel::avx2}) {
        if (level > best) break;
        expr::set_simd_level(level);
        SCOPED_TRACE("vector level " + std::to_string(static_cast<int>(level)));
        body();
    }
    expr::set_simd_level(best);
}

}  // namespace

TEST(TextScanner, CutsLinesAndCounts) {
    const std::string l200 = repeat('x', 150) + "needle" + repeat('y', 44);
    struct Case {
        std::string bytes;
        std::string expression;
        std::vector<std::string> lines;
        uint32_t characters;
    } cases[] = {
        {"", "x", {}, 1},
        {std::string("\r\n\t\x1a\x00", 5), "x", {}, 6},
        {"one needle\r\ntwo\r\nneedle three\n", "needle", {"one needle", "needle three"}, 31},
        {"last needle", "needle", {"last needle"}, 12},             // no final line end: tested all the same
        {"a\tneedle\tb\n", "a.needle", {}, 12},                    // a tab splits the line
        {"    \n", " ", {"    "}, 6},                               // blanks are printable
        {"needle needle\n", "needle", {"needle needle"}, 15},      // one report per line
        // 200 printable characters: 80, 80 and 40; the word sits across no cut
        {l200 + "\n", "needle", {l200.substr(80, 80)}, 202},
        {l200, "yyyyyyyyyy\\", {l200.substr(160)}, 201},                     // the last 40 are tested without a line end
        // a word across the cut at 80 is never found
        {repeat('x', 77) + "needle\n", "needle", {}, 85},
        {repeat('x', 80), "x", {repeat('x', 80)}, 80},              // a full last piece gives back the end's fetch
        {repeat('x', 160), "x", {repeat('x', 80), repeat('x', 80)}, 160},
        {repeat('x', 80) + "\n", "x", {repeat('x', 80)}, 82},
        {"\xff\xfeneedle\x80\n", "needle", {"\xff\xfeneedle\x80"}, 11},
    };
    for (const Case& c : cases) {
        Scanned s = scan(c.bytes, c.expression);
        EXPECT_EQ(s.lines, c.lines) << "expression " << c.expression << " on " << testing::PrintToString(c.bytes);
        EXPECT_EQ(s.characters, c.characters) << testing::PrintToString(c.bytes);
        EXPECT_EQ(s.found, c.lines.size());
    }
}

TEST(TextScanner, LongRunsAcrossReadBlocks) {
    // A single run far longer than a block keeps its 80-character cuts.
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += "abcdefghij";
    bytes.replace(80 * 317 + 3, 6, "NEEDLE");
    bytes.replace(80 * 500 - 3, 6, "needle");  // across a cut: not found
    for (size_t read_size : {size_t{7}, size_t{80}, size_t{4096}, search::SCAN_BLOCK_SIZE}) {
        Scanned s = scan(bytes, "needle", read_size);
        ASSERT_EQ(s.lines.size(), 1u) << read_size;
        EXPECT_EQ(s.lines[0], bytes.substr(80 * 317, 80));
        EXPECT_EQ(s.characters, 50000u) << read_size;
    }
}

namespace {

std::string random_bytes(std::mt19937& rng) {
    static const std::string common = "abcABC xyzXYZ.*\\|&needle NEEDLE";
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<int> len_kind(0, 9);
    std::string out;
    int lines = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int l = 0; l < lines; ++l) {
        int target = len_kind(rng) < 3 ? 75 + static_cast<int>(rng() % 12) : len_kind(rng) < 5 ? 155 + static_cast<int>(rng() % 12) : static_cast<int>(rng() % 60);
        for (int i = 0; i < target; ++i) {
            int k = kind(rng);
            if (k < 80) out += common[rng() % common.size()];
            else if (k < 88) out += static_cast<char>(0x80 + rng() % 128);
            else if (k < 92) out += '\t';
            else if (k < 94) out += '\0';
            else out += static_cast<char>(0x21 + rng() % 94);
        }
        int end = static_cast<int>(rng() % 6);
        if (end == 0) out += "\r\n";
        else if (end == 1) out += '\n';
        else if (end == 2) out += '\x1a';
        else if (end == 3 && l + 1 == lines) {}  // no final line end
        else out += '\n';
    }
    return out;
}

std::string random_expression(std::mt19937& rng) {
    static const char* atoms[] = {"A", "B", "C", "X", "NEEDLE", "ABC", ".", "*", "\\", "|", "&", " ", "Z", "*.", "\\.", "\\*"};
    // Chains of plain words, so that several literals are searched for at once.
    static const char* words[] = {"NEEDLE", "ABC", "XYZ", "NEED", "EDLE", "C A", "ZZ", "B.C", "E\\|", "*A", "\x80"};
    std::string e;
    if (rng() % 4 == 0) {
        for (int i = 2 + static_cast<int>(rng() % 5); i > 0; --i) {
            e += words[rng() % (sizeof words / sizeof *words)];
            if (i > 1) e += rng() % 5 == 0 ? '&' : '|';
        }
        return e;
    }
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) e += atoms[rng() % (sizeof atoms / sizeof *atoms)];
    return e;
}

}  // namespace

TEST(TextScanner, AgreesWithTheReferenceOnRandomInput) {
    at_every_simd_level([] {
        std::mt19937 rng(20261222);
        for (int round = 0; round < 4000; ++round) {
            std::string bytes = random_bytes(rng);
            std::string expression = random_expression(rng);
            reference::Result want = reference::scan(bytes, expression);
            size_t read_size = round % 3 == 0 ? 1 + rng() % 200 : search::SCAN_BLOCK_SIZE;
            Scanned got = scan(bytes, expression, read_size);
            ASSERT_EQ(got.lines, want.lines) << "expression " << expression << " on " << testing::PrintToString(bytes);
            ASSERT_EQ(got.characters, want.characters) << "expression " << expression << " on " << testing::PrintToString(bytes);
        }
    });
}

TEST(TextScanner, AgreesWithTheReferenceOverWholeBlocks) {
    // Files of a few full read blocks, so that lines and literals straddle real block ends.
    at_every_simd_level([] {
        std::mt19937 rng(1104);
        for (int round = 0; round < 6; ++round) {
            std::string bytes;
            while (bytes.size() < search::SCAN_BLOCK_SIZE * (1 + round % 3)) bytes += random_bytes(rng);
            if (round == 5) bytes += repeat('n', search::SCAN_BLOCK_SIZE + 17) + "needle";  // one run over a block end
            for (const char* expression : {"NEEDLE", "C A|XYZ|ABC", "N*E", "ZZ&A", "E\\"}) {
                reference::Result want = reference::scan(bytes, expression);
                Scanned got = scan(bytes, expression);
                ASSERT_EQ(got.lines, want.lines) << expression << " round " << round;
                ASSERT_EQ(got.characters, want.characters) << expression << " round " << round;
            }
        }
    });
}

namespace {

// The first position >= from where one of the literals lies wholly in [0, size).
size_t naive_find(const std::vector<std::string>& literals, const unsigned char* data, size_t size, size_t from) {
    for (size_t at = from; at < size; ++at) {
        for (const std::string& lit : literals) {
            if (lit.empty() || lit.size() > size - at) continue;
            size_t j = 0;
            while (j < lit.size() && expr::fold(data[at + j]) == static_cast<unsigned char>(lit[j])) ++j;
            if (j == lit.size()) return at;
        }
    }
    return size;
}

}  // namespace

TEST(LiteralFinder, FindsTheFirstOfSeveralWithoutReadingPastTheEnd) {
    // The data ends where an unreadable page begins: any read past it faults.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    unsigned char* area = static_cast<unsigned char*>(mapped);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    // '@', '[', '`' and '{' sit next to the letters, where a wrong case rule would match.
    static const std::string alphabet = std::string("abcABC xyz@[`{\t\x80\xff") + '\0';
    at_every_simd_level([&] {
        std::mt19937 rng(31);
        for (int round = 0; round < 20000; ++round) {
            const size_t size = rng() % 300;
            unsigned char* data = area + page - size;
            for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(alphabet[rng() % alphabet.size()]);
            std::vector<std::string> literals;
            // Now and then more literals than the search keeps its constants for.
            for (int k = 1 + static_cast<int>(rng() % (round % 10 == 0 ? 20 : 5)); k > 0; --k) {
                std::string lit;
                if (size > 0 && rng() % 2 == 0) {  // a piece of the data, so that it is there
                    const size_t at = rng() % size;
                    lit.assign(reinterpret_cast<const char*>(data + at), std::min<size_t>(1 + rng() % 12, size - at));
                } else {
                    for (int i = 1 + static_cast<int>(rng() % 12); i > 0; --i) lit += alphabet[rng() % alphabet.size()];
                }
                platform::to_upper(lit);
                literals.push_back(lit);
            }
            const size_t from = rng() % (size + 1);
            const size_t want = naive_find(literals, data, size, from);
            expr::LiteralGroup group = expr::make_literal_group(literals);
            ASSERT_EQ(expr::find_any_literal(group, data, size, from), want)
                << testing::PrintToString(literals) << " from " << from << " in "
                << testing::PrintToString(std::string(reinterpret_cast<const char*>(data), size));
            ASSERT_EQ(expr::find_literal(group.finders[0], data, size, from), naive_find({literals[0]}, data, size, from));
        }
    });
    munmap(mapped, 2 * page);
}

TEST(TextScanner, MatcherAgreesWithTheReference) {
    std::mt19937 rng(7);
    static const std::string alphabet = "AB.*\\x";
    for (int round = 0; round < 200000; ++round) {
        std::string pattern, text;
        for (int i = static_cast<int>(rng() % 6); i > 0; --i) pattern += alphabet[rng() % alphabet.size()];
        // Mostly short texts; every fourth one long enough for the 16-byte steps.
        for (int i = static_cast<int>(rng() % (round % 4 == 0 ? 48 : 8)); i > 0; --i) text += "abAB.*\\x"[rng() % 8];
        std::string upper = pattern;
        platform::to_upper(upper);
        ASSERT_EQ(delvix::expr::wild_match(upper, text), reference::wild_match(upper.c_str(), text.c_str()))
            << "pattern " << upper << " text " << text;
    }
}

namespace {

// The file cut into blocks of block_bytes, each scanned on its own and joined in order.
Scanned scan_in_blocks(const std::string& bytes, const std::string& expression, uint64_t block_bytes,
                       size_t read_size) {
    std::string upper = expression;
    platform::to_upper(upper);
    expr::Matcher matcher;
    expr::make_matcher(matcher, upper);
    int fd = memfd_create("blocks", 0);
    size_t done = 0;
    while (done < bytes.size()) done += static_cast<size_t>(write(fd, bytes.data() + done, bytes.size() - done));
    const uint64_t blocks = bytes.empty() ? 1 : (bytes.size() + block_bytes - 1) / block_bytes;
    Scanned s;
    search::ScanCounts counts{1, 0};
    for (uint64_t k = 0; k < blocks; ++k)
        search::add_block_counts(counts, search::scan_file_block(fd, k, block_bytes, k + 1 == blocks, matcher,
                                                                 collect, &s.lines, read_size));
    close(fd);
    s.characters = static_cast<uint32_t>(counts.characters);
    s.found = static_cast<uint32_t>(counts.lines_found);
    return s;
}

}  // namespace

// Blocks of every size from one byte up put block edges at every place in lines of 79, 80,
// 81 and 160 characters, in runs without a separator, and at the end of a file whose last
// run is a whole number of lines: the joined blocks give exactly one pass's lines and counts.
TEST(TextScanner, BlocksJoinedGiveOnePass) {
    const std::string x80 = repeat('x', 79) + "n";
    const struct {
        const char* what;
        std::string bytes;
        const char* expression;
    } cases[] = {
        {"short lines", "a needle\nhay\r\nneedle\n\nstack needle\n", "needle"},
        {"79, 80 and 81 characters", repeat('n', 79) + "\n" + x80 + "\n" + repeat('n', 81) + "\n" + x80, "n"},
        {"one run of 160 and 161", x80 + x80 + "\n" + x80 + x80 + "n\x01" + x80, "*n"},
        {"no separator at all", x80 + x80 + x80 + "needle", "needle|n"},
        {"separators only", std::string("\n\r\n\x01\x02\n", 6), "x"},
        {"ends in a whole line", "needle\n" + x80 + x80, "n"},
        {"every line", "a\nbb\n" + repeat('c', 85) + "\nd", "*"},
        {"empty", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scanned whole = scan(c.bytes, c.expression);
        for (uint64_t block = 1; block <= c.bytes.size() + 1; ++block) {
            for (size_t read_size : {size_t{7}, search::SCAN_BLOCK_SIZE}) {
                const Scanned joined = scan_in_blocks(c.bytes, c.expression, block, read_size);
                ASSERT_EQ(whole.lines, joined.lines) << "blocks of " << block << ", reads of " << read_size;
                ASSERT_EQ(whole.characters, joined.characters) << "blocks of " << block;
                ASSERT_EQ(whole.found, joined.found) << "blocks of " << block;
            }
        }
    }
}

// A block reads only its own bytes: it starts after a separator in its window and ends
// after the first separator past the next window's start, wherever the file ends.
TEST(TextScanner, ABlockWithoutASeparatorInItsWindowIsEmpty) {
    std::string upper = "*";
    expr::Matcher matcher;
    expr::make_matcher(matcher, upper);
    int fd = memfd_create("window", 0);
    const std::string bytes = "ab\n" + repeat('c', 20) + "\nd";  // separators at 2 and 23
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<std::string> lines;
    // Blocks of 8: block 0 runs through the separator at 23 (its end is looked for from 7),
    // blocks 1 and 2 have none in [7, 15) and [15, 23), block 3 starts at 24.
    const bool empty[] = {false, true, true, false};
    for (uint64_t k = 0; k < 4; ++k) {
        lines.clear();
        const search::BlockScan b = search::scan_file_block(fd, k, 8, k == 3, matcher, collect, &lines);
        EXPECT_EQ(b.empty, empty[k]) << k;
        if (k == 0) {
            EXPECT_EQ(lines, (std::vector<std::string>{"ab", repeat('c', 20)}));
        }
        if (k == 3) {
            EXPECT_EQ(lines, (std::vector<std::string>{"d"}));
        }
    }
    close(fd);
}

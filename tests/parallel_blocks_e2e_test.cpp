// Big files are searched in blocks on every processor, the file at the head of the order
// prints as it goes, and an archive's members are handed out in runs: the report is still the
// one processor's, byte for byte, and a file that changes while it is searched ends no run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "search/text_scanner.h"
#include "tests/test_support.h"

using namespace test_support;

namespace {

constexpr size_t BLOCK = delvix::search::SEARCH_BLOCK_BYTES;

struct Rng {
    uint64_t state;
    uint32_t below(uint32_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33) % n;
    }
};

const char* const WORDS[] = {"the", "hay", "stack", "fox", "needle", "lorem", "ipsum", "x", "dolor", "sit"};

// Lines of words up to `at`, the last one padded so that the text ends exactly there.
void fill_to(std::string& text, size_t at, Rng& rng) {
    while (text.size() + 120 < at) {
        const unsigned words = 1 + rng.below(rng.below(8) == 0 ? 30 : 10);
        for (unsigned w = 0; w < words; ++w) text += std::string(WORDS[rng.below(10)]) + " ";
        text += rng.below(5) == 0 ? "\r\n" : "\n";
    }
    text += std::string(at - text.size() - 1, 'h');
    text += '\n';
}

// What sits at a block's edge E (a multiple of BLOCK), placed from `at` on.
struct EdgePiece {
    size_t before;  // bytes of it before E
    std::string bytes;
};

std::vector<EdgePiece> edge_pieces() {
    const std::string n80 = "needle" + std::string(74, 'n');
    return {
        {81, n80 + "\n"},                                   // an 80-character line ending just before E
        {82, n80 + "n\n"},                                  // 81 characters: a line of 80 and one of 1
        {80, n80 + "\n"},                                   // its end is E itself
        {40, std::string(37, 'a') + "needle" + std::string(38, 'b') + "\r\n"},  // a match across E
        {3, "nee" + std::string("dle") + "\n"},             // the word cut by E
        {1, "needle\n"},                                    // the line starts at E - 1
    };
}

// A file of `blocks` blocks and a little, with one edge piece at every block edge.
std::string big_text(Rng& rng, size_t blocks) {
    std::string text;
    text.reserve(blocks * BLOCK + 4096);
    const std::vector<EdgePiece> pieces = edge_pieces();
    for (size_t k = 1; k <= blocks; ++k) {
        const EdgePiece& piece = pieces[(k - 1) % pieces.size()];
        fill_to(text, k * BLOCK - piece.before, rng);
        text += piece.bytes;
    }
    fill_to(text, text.size() + 5000, rng);
    text += "needle at the end, no newline";
    return text;
}

RunResult run_delvix(bool one_processor, const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv = {DELVIX_BIN};
    if (one_processor) argv = {"taskset", "-c", first_usable_cpu(), DELVIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, dir);
}


// The report up to its last line, the elapsed seconds (a regular expression over a report of
// many megabytes would take longer than the run).
std::string without_time(const std::string& out) {
    const size_t at = out.rfind("Time taken (secs):");
    return at == std::string::npos ? out : out.substr(0, at);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Big files among small ones: edges inside lines of 80 and 81 characters and inside matches,
// a run of 9 MB without a separator, and one file with more found lines than the units in
// flight may hold, behind another big one so that it is seldom at the head of the order.
TEST(ParallelBlocks, BigFilesGiveTheOneProcessorReport) {
    TempDir t;
    Rng rng{7};
    write_file(t.path + "/a_small.txt", "needle\nnothing\n");
    write_file(t.path + "/b_big.txt", big_text(rng, 6));
    write_file(t.path + "/c_small.txt", "hay\nneedle in c\n");
    std::string run = std::string(9 << 20, 'x');
    run.replace(BLOCK - 3, 6, "needle");
    run.replace(2 * BLOCK + 100, 6, "needle");
    write_file(t.path + "/d_one_run.txt", run);
    std::string many;
    many.reserve(40 << 20);
    for (unsigned i = 0; many.size() < (34u << 20); ++i)
        many += "needle, line " + std::to_string(i) + " of a file with more found lines than are held\n";
    write_file(t.path + "/e_many.txt", many);
    write_file(t.path + "/f_big.txt", big_text(rng, 2));
    write_file(t.path + "/g_small.txt", "needle in g\n");

    // A common letter: the file of many lines is left out, for the size of the reports.
    const struct {
        std::vector<std::string> args;
        size_t searched;
        int runs;  // on every processor
    } cases[] = {
        {{"needle", "*.*"}, 7, 3},
        {{"-x", "e_many", "n", "*.*"}, 6, 1},
    };
    for (const auto& c : cases) {
        const std::vector<std::string>& args = c.args;
        SCOPED_TRACE(args[args.size() - 2]);
        const RunResult one = run_delvix(true, args, t.path);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(count_of(one.out, "->SEARCHING"), c.searched);
        const std::string expected = without_time(one.out);
        for (int i = 0; i < c.runs; ++i) {
            const RunResult many_cpus = run_delvix(false, args, t.path);
            EXPECT_TRUE(same_text(expected, without_time(many_cpus.out))) << "run " << i;
            EXPECT_EQ(one.err, many_cpus.err);
            EXPECT_EQ(many_cpus.status, 0);
        }
    }
}

// A big file cut short and grown again, over and over, while it is searched: every run
// reports it and goes on to the file after it.
TEST(ParallelBlocks, AFileThatShrinksOrGrowsWhileSearchedEndsNoRun) {
    TempDir t;
    Rng rng{11};
    const std::string text = big_text(rng, 8);
    const std::string changing = t.path + "/a_changing.txt";
    write_file(changing, text);
    write_file(t.path + "/b_after.txt", "needle after\n");
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        const int fd = open(changing.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t round = 0; !stop.load(); ++round) {
            const size_t keep = (round % 7 + 1) * BLOCK / 2;
            if (ftruncate(fd, static_cast<off_t>(keep)) != 0) break;
            if (pwrite(fd, text.data() + keep, text.size() - keep, static_cast<off_t>(keep)) < 0) break;
        }
        close(fd);
    });
    for (int i = 0; i < 6; ++i) {
        const bool one_processor = i % 2 == 0;
        SCOPED_TRACE(one_processor ? "one processor" : "every processor");
        const RunResult r = run_delvix(one_processor, {"needle", "*.*"}, t.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("->SEARCHING a_changing.txt\n"), std::string::npos);
        EXPECT_NE(r.out.find("->SEARCHING b_after.txt\n  needle after\n"), std::string::npos);
        EXPECT_NE(r.out.find("\nFiles searched:        \t2\n"), std::string::npos) << r.out.substr(r.out.size() - 300);
    }
    stop = true;
    changer.join();
}

// Thousands of members, handed out in runs: empty ones, ones with found lines, damaged ones
// whose reasons go to the error stream, names the filters turn away, entries that cannot be
// processed, and members too big for a run, all reported in listing order.
TEST(ParallelBlocks, AnArchiveOfManyMembersGivesTheOneProcessorReport) {
    TempDir t;
    Rng rng{5};
    std::vector<StoredMember> members;
    for (unsigned i = 0; i < 3000; ++i) {
        StoredMember m;
        m.name = "d" + std::to_string(i / 500) + "/m" + std::to_string(i) + (i % 37 == 0 ? ".skip" : ".txt");
        switch (rng.below(6)) {
            case 0: break;  // empty
            case 1: m.data = "needle " + std::to_string(i) + "\n"; break;
            case 2: m.data = std::string(1 + rng.below(3000), 'h') + "\nneedle\n"; break;
            default: m.data = "hay " + std::to_string(i) + "\n"; break;
        }
        if (i % 101 == 0) m.data = std::string(300 * 1024, 'x') + "\nneedle in a big one\n";
        m.bad_crc = !m.data.empty() && i % 53 == 0;
        if (i % 409 == 0) m.name = "ctl\x01" + m.name;
        members.push_back(std::move(m));
    }
    write_file(t.path + "/many.zip", stored_zip(members));
    write_file(t.path + "/z.txt", "needle after the archive\n");
    const std::vector<std::string> args = {"-x", "*\\.skip", "needle", "*.*"};
    const RunResult one = run_delvix(true, args, t.path);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_GT(count_of(one.out, "--->SEARCHING"), 2500u);
    EXPECT_GT(count_of(one.out, "!!!Cannot process"), 5u);
    EXPECT_GT(count_of(one.err, "m"), 40u);
    // Every member in listing order, the ones turned away too (the entries that cannot be
    // processed are listed in a directory of their own).
    size_t at = 0;
    for (unsigned i = 0; i < members.size(); ++i) {
        if (i % 409 == 0) continue;
        const std::string n = std::to_string(i);
        const std::string name = i % 37 == 0 ? "M" + n + ".SKIP\n" : "m" + n + ".txt";
        at = one.out.find(name, at);
        ASSERT_NE(at, std::string::npos) << name << " missing or out of order";
    }
    for (int i = 0; i < 3; ++i) {
        const RunResult many_cpus = run_delvix(false, args, t.path);
        EXPECT_TRUE(same_text(without_time(one.out), without_time(many_cpus.out))) << "run " << i;
        EXPECT_TRUE(same_text(one.err, many_cpus.err)) << "run " << i;
        EXPECT_EQ(many_cpus.status, 0);
    }
}

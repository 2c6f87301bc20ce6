// The report does not depend on how many processors search: random trees searched on one
// processor and on all of them give the same report, copy, error stream and exit status, also
// with archives and containers nested inside archives (-z).
// Also the walk below PATH_MAX, and the copy file inside the searched tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const std::string SEPARATOR = "\n===============================================================\n";

// A generator of our own, so that a seed gives the same tree with any standard library.
struct Rng {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    bool one_in(uint32_t n) { return below(n) == 0; }
    template <class T, size_t N>
    const T& pick(const T (&items)[N]) { return items[below(N)]; }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string found_line(unsigned found) { return "\nExpressions found:     \t" + std::to_string(found) + "\n"; }

std::vector<std::string> every_archive_fixture() {
    std::vector<std::string> out;
    for (const char* dir : {"fixtures/archives", "fixtures/real", "fixtures/decode", "lister_fixtures"}) {
        for (const auto& entry : fs::recursive_directory_iterator(std::string(TESTS_DIR) + "/" + dir)) {
            static const std::set<std::string> archives = {".zip", ".arc", ".pak", ".lzh", ".zoo", ".arj"};
            std::string ext = entry.path().extension().string();
            for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (entry.is_regular_file() && archives.count(ext)) out.push_back(entry.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

enum class Fatal { none, cannot_open, unrecognised_archive };

struct TreePlan {
    uint64_t seed;
    std::vector<std::string> options;  // the name filters
    const char* expression;
    Fatal fatal;
    bool copy;          // -o copy.lst, a file inside the searched tree
    bool many_lines;    // a file with more found lines than a unit holds
};

const TreePlan PLANS[] = {
    {1, {}, "needle", Fatal::none, false, true},
    {2, {"-x", "*\\.exe", "-x", "old"}, "needle|fox", Fatal::none, true, false},
    {3, {"-i", "*\\.txt", "-i", "*\\.zip", "-i", "*\\.lzh", "-i", "*\\.arj"}, "the&e", Fatal::cannot_open, true, true},
    {4, {"-x", "secret"}, "ne*le", Fatal::unrecognised_archive, false, false},
    {5, {"-x", "*\\.doc"}, "needle", Fatal::cannot_open, false, true},
    {6, {}, "x\\.y|needle\\", Fatal::unrecognised_archive, true, false},
};

const char* const WORDS[] = {"the", "hay", "stack", "fox", "error", "x.y", "old", "lorem", "ipsum", "dolor",
                             "a",   "sit", "amet",  "e",   "nee",   "dle", "le",  "\t",    "x",     "XY"};
const char* const NEEDLES[] = {"needle", "NEEDLE", "Needle", "neeDLE", "hayneedlestack"};

// Lines of words, some longer than a line's 80 characters, now and then a control byte, a
// high byte or CR LF; with_match puts the word in about one line in four.
std::string random_text(Rng& rng, bool with_match) {
    std::string text;
    const unsigned lines = rng.below(30);
    for (unsigned i = 0; i < lines; ++i) {
        const unsigned words = rng.below(rng.one_in(5) ? 40 : 12);
        const unsigned needle_at = with_match && rng.one_in(4) ? rng.below(words + 1) : ~0u;
        for (unsigned w = 0; w <= words; ++w) {
            if (w == needle_at) text += rng.pick(NEEDLES);
            if (w < words) text += rng.pick(WORDS);
            text += ' ';
        }
        if (rng.one_in(8)) text += static_cast<char>(rng.below(256));
        text += rng.one_in(4) ? "\r\n" : "\n";
    }
    if (!text.empty() && rng.one_in(6)) text.pop_back();  // no newline at the end
    return text;
}

const char* const DIR_NAMES[] = {"sub", "Docs", "OLD", "deep", "A", "z9", "old.bak", ".hidden", "x.d", "Mixed"};
const char* const FILE_BASES[] = {"readme", "notes", "a", "B", "data", "old_log", "setup", "secret", "Zeta",
                                  "ctl\x01name", "-dash", "_under", ".dot", "x.y"};
const char* const FILE_EXTS[] = {".txt", ".TXT", ".doc", ".exe", ".log", "", ".dat", ".a", ".lz", ".txt"};

struct Tree {
    std::string root;
    std::vector<std::string> dirs;    // relative, "" the root; every one of them
    std::vector<std::string> walked;  // those that "*.*+" enters
    std::string fatal_file;           // relative path of the file that ends the run
};

// A name not yet in dir (names are compared byte for byte, as the walk does).
std::string unused_name(Rng& rng, std::set<std::string>& used, std::string name) {
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    while (!used.insert(name).second) name = base + std::to_string(rng.below(1000)) + ext;
    return name;
}

void make_dirs_below(Rng& rng, Tree& tree, const std::string& rel, bool walked, int depth) {
    tree.dirs.push_back(rel);
    if (walked) tree.walked.push_back(rel);
    if (depth == 3) return;
    std::set<std::string> used;
    const unsigned subs = rng.below(depth == 0 ? 5 : 4);
    for (unsigned i = 0; i < subs; ++i) {
        std::string name = unused_name(rng, used, rng.pick(DIR_NAMES));
        const std::string sub = rel.empty() ? name : rel + "/" + name;
        make_dirs(tree.root + "/" + sub);
        make_dirs_below(rng, tree, sub, walked && name.find('.') == std::string::npos, depth + 1);
    }
}

std::string in_tree(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

Tree make_tree(const std::string& root, const TreePlan& plan) {
    Rng rng{plan.seed * 0x9E3779B97F4A7C15ULL + 1};
    Tree tree;
    tree.root = root;
    make_dirs(root);
    make_dirs_below(rng, tree, "", true, 0);
    std::vector<std::set<std::string>> used(tree.dirs.size());
    auto place = [&](size_t dir, const std::string& name) {
        return in_tree(tree.dirs[dir], unused_name(rng, used[dir], name));
    };
    for (size_t d = 0; d < tree.dirs.size(); ++d) {
        const unsigned files = 3 + rng.below(12);
        for (unsigned i = 0; i < files; ++i) {
            const std::string rel = place(d, std::string(rng.pick(FILE_BASES)) + rng.pick(FILE_EXTS));
            write_file(root + "/" + rel, random_text(rng, !rng.one_in(3)));
        }
    }
    // Every archive fixture, damaged ones too, somewhere in the tree.
    for (const std::string& fixture : every_archive_fixture()) {
        std::string name = fs::path(fixture).filename().string();
        if (rng.one_in(3)) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        const std::string rel = place(rng.below(static_cast<uint32_t>(tree.dirs.size())), name);
        fs::copy_file(fixture, root + "/" + rel);
    }
    if (plan.many_lines) {
        std::string text;
        for (unsigned i = 0; i < 60000; ++i) text += "needle, the line " + std::to_string(i) + "\n";
        const size_t dir = tree.walked.size() > 1 ? 1 : 0;
        write_file(root + "/" + in_tree(tree.walked[dir], "many.txt"), text);
    }
    // Below the root when it can be: most of the tree comes before the end.
    const uint32_t below_root = static_cast<uint32_t>(tree.walked.size() - 1);
    const std::string& fatal_dir = below_root == 0 ? tree.walked[0] : tree.walked[1 + rng.below(below_root)];
    if (plan.fatal == Fatal::cannot_open) {
        tree.fatal_file = in_tree(fatal_dir, "locked.txt");
        write_file(root + "/" + tree.fatal_file, "needle\n");
    } else if (plan.fatal == Fatal::unrecognised_archive) {
        // A real archive under a shortened extension that names no archiver.
        tree.fatal_file = in_tree(fatal_dir, "late.zi");
        fs::copy_file(std::string(TESTS_DIR) + "/fixtures/real/t.zip", root + "/" + tree.fatal_file);
    }
    return tree;
}

// A file that delvix lists but cannot open, for root too: the test holds a write lease on
// it, and delvix's open (with O_NONBLOCK) fails at once with EWOULDBLOCK instead of
// breaking the lease. A broken lease goes after a while, so it is taken anew before each run.
struct LeasedFile {
    int fd = -1;
    explicit LeasedFile(const std::string& path) {
        std::signal(SIGIO, SIG_IGN);  // the lease holder is told of each open by SIGIO
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~LeasedFile() {
        if (fd >= 0) close(fd);
    }
    bool renew() const {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    }
};

// What a failure names: the tree's seed, the command, and the file the run must end at.
std::string run_trace(unsigned long seed, const std::vector<std::string>& args, const std::string& fatal_file) {
    std::string where = "seed " + std::to_string(seed) + ": delvix";
    for (const std::string& a : args) where += " '" + a + "'";
    if (!fatal_file.empty()) where += " (ends at " + fatal_file + ")";
    return where;
}

// The tree searched with args on one processor or on all, the -o copy (copy.lst) read back
// and removed when there is one; a lease on a file that must not open is renewed first.
RunResult search_tree(const std::vector<std::string>& args, const std::string& root, bool one_processor,
                      LeasedFile* lease, bool copy, std::string& copied) {
    if (lease) {
        EXPECT_TRUE(lease->renew()) << "no lease: " << std::strerror(errno);
    }
    std::vector<std::string> argv = {DELVIX_BIN};
    if (one_processor) argv = {"taskset", "-c", first_usable_cpu(), DELVIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_capture(argv, root);
    if (copy) {
        copied = read_file(root + "/copy.lst");
        fs::remove(root + "/copy.lst");
    }
    return r;
}

// Several runs on every processor, to catch a race in the order now and then: each the
// one-processor run's report, errors, status and copy.
void expect_every_processor_as_one(const RunResult& one, int runs, const std::vector<std::string>& args,
                                   const std::string& root, LeasedFile* lease, bool copy) {
    for (int i = 0; i < runs; ++i) {
        std::string copied;
        const RunResult many = search_tree(args, root, false, lease, copy, copied);
        EXPECT_TRUE(same_text(steady(one.out), steady(many.out))) << "run " << i;
        EXPECT_TRUE(same_text(one.err, many.err)) << "run " << i;
        EXPECT_EQ(one.status, many.status) << "run " << i;
        if (copy) {
            EXPECT_TRUE(same_text(many.out, copied)) << "run " << i;
        }
    }
}

}  // namespace

TEST(ParallelReport, RandomTreesGiveTheOneProcessorReportOnEveryProcessor) {
    for (const TreePlan& plan : PLANS) {
        TempDir t;
        const Tree tree = make_tree(t.path + "/tree", plan);
        std::vector<std::string> args = plan.options;
        if (plan.copy) args.insert(args.end(), {"-o", "copy.lst"});
        args.insert(args.end(), {plan.expression, "*.*+", "c:\\tmp"});
        SCOPED_TRACE(run_trace(plan.seed, args, tree.fatal_file));

        std::unique_ptr<LeasedFile> lease;
        if (plan.fatal == Fatal::cannot_open) lease = std::make_unique<LeasedFile>(tree.root + "/" + tree.fatal_file);
        std::string one_copy;
        const RunResult one = search_tree(args, tree.root, true, lease.get(), plan.copy, one_copy);
        EXPECT_EQ(one.status, plan.fatal == Fatal::none ? 0 : 1) << one.err;
        EXPECT_GT(count_of(one.out, "==>ARCHIVE"), 10u);
        EXPECT_GT(count_of(one.out, "->SEARCHING"), 20u);
        if (plan.fatal == Fatal::cannot_open) {
            EXPECT_NE(one.err.find("ERROR: Cannot open '"), std::string::npos) << one.err;
        }
        if (plan.fatal == Fatal::unrecognised_archive) {
            EXPECT_NE(one.err.find("\nUnrecognised archive '"), std::string::npos) << one.err;
        }
        if (plan.copy) {
            EXPECT_TRUE(same_text(one.out, one_copy));
        }
        expect_every_processor_as_one(one, 3, args, tree.root, lease.get(), plan.copy);
    }
}

TEST(ParallelReport, ATreeDeeperThanPathMaxIsWalkedToTheBottom) {
    TempDir t;
    make_dirs(t.path + "/deep");
    // 30 levels of 200-character names: over 6,000 characters of path, made level by level
    // from a descriptor since no path call takes it whole (rm -rf removes it the same way).
    struct Cleanup {
        std::string path;
        ~Cleanup() { run_capture({"rm", "-rf", path}, "/"); }
    } cleanup{t.path + "/deep"};
    const std::vector<int> hit_levels = {0, 1, 7, 15, 21, 29, 30};
    std::string expected_body, dos_path;
    unsigned characters = 0;
    int fd = open((t.path + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level <= 30; ++level) {
        if (std::find(hit_levels.begin(), hit_levels.end(), level) != hit_levels.end()) {
            const std::string text = "needle at level " + std::to_string(level) + "\n";
            const int file = openat(fd, "hit.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0) << level;
            ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(file);
            expected_body += "->SEARCHING " + dos_path + "hit.txt\n  " + text;
            characters += static_cast<unsigned>(text.size()) + 1;
        }
        if (level == 30) break;
        const std::string name = std::string(198, static_cast<char>('a' + level % 26)) + std::to_string(10 + level);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << level << ": " << std::strerror(errno);
        const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(sub, 0) << level << ": " << std::strerror(errno);
        close(fd);
        fd = sub;
        dos_path += name + "\\";
    }
    close(fd);
    ASSERT_GT(dos_path.size(), 4096u);

    const unsigned hits = static_cast<unsigned>(hit_levels.size());
    const std::string expected_end = expected_body + summary_text({0, hits, characters, hits, 0, 0});
    for (bool one_processor : {true, false}) {
        std::vector<std::string> argv = {DELVIX_BIN, "needle", "*.TXT+"};
        if (one_processor) argv.insert(argv.begin(), {"taskset", "-c", first_usable_cpu()});
        RunResult r = run_capture(argv, t.path + "/deep");
        const std::string out = steady(r.out);
        const size_t start = out.find(SEPARATOR);
        ASSERT_NE(start, std::string::npos) << r.out.substr(0, 400);
        EXPECT_TRUE(same_text(expected_end, out.substr(start + SEPARATOR.size())))
            << "one processor: " << one_processor;
        EXPECT_EQ(r.err, "DELVIX10 - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives\n");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(ParallelReport, TheCopyFileInsideTheSearchedTreeIsNeverSearched) {
    TempDir t;
    make_dirs(t.path + "/sub");
    // 1,000 found lines: 10 files of 100, half of them one directory down.
    for (int f = 0; f < 10; ++f) {
        std::string text;
        for (int i = 0; i < 100; ++i) text += "needle " + std::to_string(f) + "." + std::to_string(i) + "\n";
        write_file(t.path + (f % 2 ? "/sub/" : "/") + "f" + std::to_string(f) + ".txt", text);
    }
    struct Case {
        const char* copy;     // as given to -o
        const char* mirror;   // a link made to it before the run, or nullptr
    } cases[] = {
        {"copy.lst", nullptr},
        {"sub/copy.lst", nullptr},
        {"copy.lst", "sub/mirror.lst"},  // found by its other name: still the copy
    };
    for (const Case& c : cases) {
        for (bool one_processor : {true, false}) {
            SCOPED_TRACE(std::string(c.copy) + (c.mirror ? " and a link to it" : "") +
                         (one_processor ? ", one processor" : ", every processor"));
            if (c.mirror) {
                ASSERT_EQ(symlink((t.path + "/" + c.copy).c_str(), (t.path + "/" + c.mirror).c_str()), 0);
            }
            std::vector<std::string> argv = {DELVIX_BIN, "-o", c.copy, "needle", "*.*+"};
            if (one_processor) argv.insert(argv.begin(), {"taskset", "-c", first_usable_cpu()});
            RunResult r = run_capture(argv, t.path);
            const std::string copy = read_file(t.path + "/" + c.copy);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(found_line(1000)), std::string::npos) << r.out.substr(r.out.size() - 300);
            EXPECT_EQ(count_of(r.out, "->SEARCHING"), 10u);
            EXPECT_LT(copy.size(), 30000u);
            EXPECT_TRUE(same_text(r.out, copy));
            fs::remove(t.path + "/" + c.copy);
            if (c.mirror) fs::remove(t.path + "/" + c.mirror);
        }
    }
}

// Archives inside archives, and the containers a collection comes in, searched with -z: random
// trees of ZIPs made here (stored, by zip and by bsdtar) holding texts, the committed archives of
// the six formats (damaged ones, and ones that hold one another), tar, cpio, ISO 9660, 7z and the
// single-file compressions made by bsdtar, each level now and then cut short or with a byte
// flipped. Without bsdtar or zip the trees are made of the stored ZIPs and the committed archives.
namespace {

bool tool_runs(const std::vector<std::string>& argv) { return run_capture(argv, "/").status == 0; }

struct Tools {
    bool bsdtar, zip;
};

const Tools& tools() {
    static const Tools found{tool_runs({"bsdtar", "--version"}), tool_runs({"zip", "-v"})};
    return found;
}

// Whether delvix takes -z together with the grep form.
bool grep_form_nests() {
    static const bool takes = [] {
        TempDir t;
        return run_capture({DELVIX_BIN, "-z", "1", "-f", "grep", "needle", "*.*"}, t.path).status == 1;
    }();
    return takes;
}

std::vector<std::string> nested_fixtures() {
    std::vector<std::string> out;
    for (const char* dir : {"fixtures/archives", "fixtures/real", "fixtures/nested", "fixtures/nested-mix"}) {
        for (const auto& entry : fs::directory_iterator(std::string(TESTS_DIR) + "/" + dir))
            if (entry.is_regular_file() && entry.path().extension() != ".md") out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Blob {
    std::string name;  // with '/' between directories
    std::string bytes;
};

const char* const TAR_FORMATS[] = {"ustar", "pax", "gnutar", "newc", "odc"};
const char* const FILTERS[] = {"", "--gzip", "--bzip2", "--xz", "--zstd", "--lzma"};
const char* const FILTER_EXTS[] = {"", ".gz", ".bz2", ".xz", ".zst", ".lzma"};
const char* const MEMBER_DIRS[] = {"", "", "", "sub/", "Docs/deep/", "x.d/"};

struct NestedTreeMaker {
    Rng& rng;
    std::string scratch;
    std::vector<std::string> fixtures;
    unsigned tool_runs_left;  // keeps a tree's making within a fraction of a second
    unsigned made = 0;

    bool take_tool_run(bool installed) {
        if (!installed || tool_runs_left == 0) return false;
        --tool_runs_left;
        return true;
    }

    std::string fresh_path() { return scratch + "/" + std::to_string(made++); }

    std::string name_for(std::set<std::string>& used, const std::string& ext) {
        std::string name = std::string(rng.pick(MEMBER_DIRS)) + rng.pick(FILE_BASES);
        if (rng.one_in(25)) name += ">x";
        name += rng.one_in(5) ? std::string(rng.pick(FILE_EXTS)) : ext;
        return unused_name(rng, used, name);
    }

    // A byte flipped, or the end cut off, at a random place.
    void maybe_damage(std::string& bytes) {
        if (bytes.size() < 2 || !rng.one_in(8)) return;
        const size_t at = rng.below(static_cast<uint32_t>(bytes.size()));
        if (rng.one_in(2))
            bytes.resize(std::max<size_t>(at, 1));
        else
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << rng.below(8)));
    }

    std::vector<Blob> members(unsigned levels) {
        std::vector<Blob> out;
        std::set<std::string> used;
        const unsigned count = 1 + rng.below(levels > 1 ? 3 : 5);
        for (unsigned i = 0; i < count; ++i) {
            if (levels == 0 || rng.one_in(3)) {
                out.push_back({name_for(used, ".txt"), random_text(rng, !rng.one_in(3))});
            } else {
                Blob inner = archive(levels - 1);
                maybe_damage(inner.bytes);
                inner.name = unused_name(rng, used, std::string(rng.pick(MEMBER_DIRS)) + inner.name);
                out.push_back(std::move(inner));
            }
        }
        return out;
    }

    // Runs a tool in a folder that holds the members; returns what it wrote to out.
    std::string by_tool(const std::vector<Blob>& files, std::vector<std::string> argv, const std::string& out) {
        const std::string dir = fresh_path();
        std::string list;
        for (const Blob& f : files) {
            const fs::path path = fs::path(dir) / f.name;
            make_dirs(path.parent_path().string());
            write_file(path.string(), f.bytes);
            list += f.name + '\0';
        }
        const std::string list_file = dir + ".list";
        write_file(list_file, list);
        if (argv[0] == "zip") {
            for (const Blob& f : files) argv.push_back("./" + f.name);
        } else {
            argv.insert(argv.end(), {"--null", "-T", list_file});
        }
        const RunResult r = run_capture(argv, dir);
        if (r.status != 0) ADD_FAILURE() << argv[0] << " failed: " << r.err;
        return read_file(out);
    }

    Blob fixture() {
        const std::string& path = fixtures[rng.below(static_cast<uint32_t>(fixtures.size()))];
        return {fs::path(path).filename().string(), read_file(path)};
    }

    Blob stored(unsigned levels) {
        std::vector<StoredMember> zip;
        for (Blob& m : members(levels)) zip.push_back({m.name, std::move(m.bytes), rng.one_in(12)});
        return {"stored.zip", stored_zip(zip)};
    }

    // An archive that holds up to levels more levels of archives, made by a tool where one runs.
    Blob archive(unsigned levels) {
        const std::string out = fresh_path() + ".out";
        const unsigned kind = rng.below(10);
        const bool bsdtar = kind >= 5 && take_tool_run(tools().bsdtar);
        const bool zip = kind == 4 && take_tool_run(tools().zip);
        switch (kind) {
        case 0: case 1: return fixture();
        case 2: case 3: return stored(levels);
        case 4: {
            if (!zip) return stored(levels);
            const std::string level = "-" + std::to_string(rng.below(10));
            return {"deflated.zip", by_tool(members(levels), {"zip", "-q", "-X", level, out}, out)};
        }
        case 5:
            if (!bsdtar) return fixture();
            return {"bsdtar.zip", by_tool(members(levels), {"bsdtar", "--format", "zip", "-cf", out}, out)};
        case 6: case 7: {
            if (!bsdtar) return stored(levels);
            const char* format = rng.pick(TAR_FORMATS);
            const unsigned filter = rng.below(6);
            std::string ext = format[0] == 'n' || format[0] == 'o' ? ".cpio" : ".tar";
            ext += FILTER_EXTS[filter];
            if (filter == 1 && rng.one_in(2)) ext = ".tgz";
            std::vector<std::string> argv = {"bsdtar", "--format", format, "-cf", out};
            if (filter) argv.push_back(FILTERS[filter]);
            return {"docs" + ext, by_tool(members(levels), argv, out)};
        }
        case 8:
            if (!bsdtar) return fixture();
            if (rng.one_in(2))
                return {"disc.iso", by_tool(members(levels), {"bsdtar", "--format", "iso9660", "-cf", out}, out)};
            return {"docs.7z", by_tool(members(levels), {"bsdtar", "--format", "7zip", "-cf", out}, out)};
        default: {
            if (!bsdtar) return stored(levels);
            // One file in a single-file compression, named after it as such files are.
            std::vector<Blob> one = members(levels);
            one.resize(1);
            const unsigned filter = 1 + rng.below(5);
            const std::string name = fs::path(one[0].name).filename().string() + FILTER_EXTS[filter];
            one[0].name = fs::path(one[0].name).filename().string();
            return {name, by_tool(one, {"bsdtar", "--format", "raw", FILTERS[filter], "-cf", out}, out)};
        }
        }
    }
};

struct NestedPlan {
    uint64_t seed;
    unsigned depth;
    std::vector<std::string> options;
    const char* expression;
    bool copy;
    bool big;          // members of more than 4 MiB holding archives, and containers of many found lines
    bool cannot_open;  // a file the run ends at, among the nested archives
};

const NestedPlan NESTED_PLANS[] = {
    {21, 1, {}, "needle", false, false, false},
    {22, 2, {"-x", "*\\.doc"}, "needle|fox", true, false, true},
    {23, 3, {}, "ne*le", false, true, false},
    {24, 4, {"-i", "*\\.txt", "-i", "*\\.zip", "-i", "*\\.gz", "-i", "*\\.arj"}, "the&e", false, false, false},
    {27, 4, {"-x", "secret"}, "needle", true, false, false},
};

// A directory tree of texts and of archives that hold archives and containers.
Tree make_nested_tree(const std::string& root, const NestedPlan& plan) {
    Rng rng{plan.seed * 0x9E3779B97F4A7C15ULL + 7};
    Tree tree;
    tree.root = root;
    make_dirs(root);
    make_dirs_below(rng, tree, "", true, 0);
    NestedTreeMaker maker{rng, root + ".scratch", nested_fixtures(), 40};
    make_dirs(maker.scratch);
    for (size_t d = 0; d < tree.dirs.size(); ++d) {
        std::set<std::string> used;
        const unsigned texts = 1 + rng.below(4), archives = 1 + rng.below(3);
        for (unsigned i = 0; i < texts; ++i) {
            const std::string name = unused_name(rng, used, std::string(rng.pick(FILE_BASES)) + ".txt");
            write_file(root + "/" + in_tree(tree.dirs[d], name), random_text(rng, !rng.one_in(3)));
        }
        for (unsigned i = 0; i < archives; ++i) {
            Blob a = maker.archive(rng.below(plan.depth + 2));
            maker.maybe_damage(a.bytes);
            const std::string name = unused_name(rng, used, fs::path(a.name).filename().string());
            write_file(root + "/" + in_tree(tree.dirs[d], name), a.bytes);
        }
    }
    if (plan.big) {
        // Two members, each a ZIP of more than 4 MiB that holds a ZIP.
        std::string text;
        while (text.size() < (4u << 20) + 4096) text += random_text(rng, true);
        const std::string small = stored_zip({{"deep.txt", text.substr(0, 999)}});
        const std::string big = stored_zip({{"big.txt", text}, {"small.zip", small}});
        std::vector<StoredMember> outer;
        for (int i = 0; i < 2; ++i) outer.push_back({"big" + std::to_string(i) + ".zip", big});
        write_file(root + "/big.zip", stored_zip(outer));
        // The same text in a container, found by the walk and inside a ZIP: a unit that holds
        // more found lines than a unit keeps while it waits for its turn.
        if (tools().bsdtar) {
            const std::string out = maker.fresh_path() + ".out";
            const std::string tgz =
                maker.by_tool({{"big.txt", text}}, {"bsdtar", "--format", "ustar", "--gzip", "-cf", out}, out);
            write_file(root + "/big.tgz", tgz);
            write_file(root + "/big-tgz.zip", stored_zip({{"a.tgz", tgz}, {"b.tgz", tgz}}));
        }
    }
    if (plan.cannot_open) {
        const uint32_t below_root = static_cast<uint32_t>(tree.walked.size() - 1);
        const std::string& dir = below_root == 0 ? tree.walked[0] : tree.walked[1 + rng.below(below_root)];
        tree.fatal_file = in_tree(dir, "locked.txt");
        write_file(root + "/" + tree.fatal_file, "needle\n");
    }
    fs::remove_all(maker.scratch);
    return tree;
}

// Lines of the report that name a member below the top level.
size_t nested_lines(const std::string& out) {
    const std::string head = "\n--->SEARCHING ";
    size_t n = 0;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1))
        if (out.find('>', at + head.size()) < out.find('\n', at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ParallelReport, NestedArchivesInRandomTreesGiveTheOneProcessorReportOnEveryProcessor) {
    std::vector<NestedPlan> plans(std::begin(NESTED_PLANS), std::end(NESTED_PLANS));
    const size_t fixed_plans = plans.size();
    // NESTED_TREES=N adds N more trees, of depths 1 to 4 in turn, for a longer run by hand;
    // NESTED_KEEP=DIR keeps a copy of every tree there, named by its seed.
    const char* keep = std::getenv("NESTED_KEEP");
    if (const char* more = std::getenv("NESTED_TREES")) {
        for (unsigned i = 0, n = static_cast<unsigned>(std::atoi(more)); i < n; ++i)
            plans.push_back({100 + i, 1 + i % 4, {}, i % 3 ? "needle" : "e&the", i % 5 == 0, i % 7 == 0, i % 6 == 1});
    }
    for (size_t p = 0; p < plans.size(); ++p) {
        const NestedPlan& plan = plans[p];
        TempDir t;
        const Tree tree = make_nested_tree(t.path + "/tree", plan);
        if (keep) fs::copy(tree.root, std::string(keep) + "/" + std::to_string(plan.seed), fs::copy_options::recursive);
        for (bool grep_form : {false, true}) {
            if (grep_form && !grep_form_nests()) continue;  // -z is the report's alone for now
            std::vector<std::string> args = plan.options;
            args.insert(args.end(), {"-z", std::to_string(plan.depth)});
            if (grep_form) args.insert(args.end(), {"-f", "grep"});
            const bool copy = plan.copy && !grep_form;
            if (copy) args.insert(args.end(), {"-o", "copy.lst"});
            args.insert(args.end(), {plan.expression, "*.*+", "c:\\tmp"});
            SCOPED_TRACE(run_trace(plan.seed, args, tree.fatal_file));

            std::unique_ptr<LeasedFile> lease;
            if (plan.cannot_open) lease = std::make_unique<LeasedFile>(tree.root + "/" + tree.fatal_file);
            std::string one_copy;
            const RunResult one = search_tree(args, tree.root, true, lease.get(), copy, one_copy);
            if (!grep_form) {
                EXPECT_EQ(one.status, plan.cannot_open ? 1 : 0) << one.err;
                EXPECT_EQ(one.err.find("ERROR: Cannot open '") != std::string::npos, plan.cannot_open) << one.err;
                // The fixed trees are known to reach below the top level; a further one may not.
                if (p < fixed_plans) {
                    EXPECT_GT(nested_lines(one.out), 5u);
                }
            }
            if (copy) {
                EXPECT_TRUE(same_text(one.out, one_copy));
            }
            expect_every_processor_as_one(one, 2, args, tree.root, lease.get(), copy);
        }
    }
}

// The walk under pressure: few descriptors, a tree deeper than any path the host takes
// whole, files that go away while the run goes on, a signal from a closed terminal, and
// a report written into the tree it searches.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_sanitizers = true;
#else
constexpr bool built_with_sanitizers = false;
#endif

const std::string BANNER = "DELVIX10 - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives\n";

std::vector<std::string> delvix_on(bool one_processor, const std::vector<std::string>& args,
                                   const std::string& descriptors = "") {
    std::vector<std::string> argv;
    if (!descriptors.empty()) argv = {"prlimit", "--nofile=" + descriptors + ":" + descriptors};
    if (one_processor) argv.insert(argv.end(), {"taskset", "-c", first_usable_cpu()});
    argv.push_back(DELVIX_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The sanitizers' runtime checks an object's type with the help of a pipe; with every
// descriptor taken it cannot make one and reports a type error where there is none. Runs
// under a descriptor limit tell it to leave that check out (nothing else reads the setting).
std::vector<std::string> limited_env(const TempDir& scratch) {
    const std::string file = scratch.path + "/type-check.supp";
    write_file(file, "vptr_check:*\n");
    return {"UBSAN_OPTIONS=suppressions=" + file};
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A chain of `depth` directories DIR00, DIR01, ... (the numbers going round at 100), with a
// file holding "needle" at each depth in `files`. Made a level at a time from the level
// above: the whole path is far longer than PATH_MAX.
void make_deep_tree(const std::string& root, int depth, const std::vector<int>& files) {
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int level = 0; level < depth; ++level) {
        for (int f : files) {
            if (f != level) continue;
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.txt", level);
            const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::string text = "a needle at depth " + std::to_string(level) + "\n";
            ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
        char sub[16];
        std::snprintf(sub, sizeof sub, "DIR%02d", level % 100);
        ASSERT_EQ(mkdirat(dir, sub, 0755), 0);
        const int next = openat(dir, sub, O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(dir);
        dir = next;
    }
    close(dir);
}

// Removes a tree too deep for a path, from the bottom up, a level at a time.
void remove_deep_tree(int parent, const char* name) {
    const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir < 0) {
        unlinkat(parent, name, 0);
        return;
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> names;
        if (DIR* d = fdopendir(dup(dir))) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
        }
        for (const std::string& n : names) remove_deep_tree(dir, n.c_str());
    }
    close(dir);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// Runs delvix with its standard output to a file; while_running is called with its process
// id as soon as it runs. The raw wait status.
int run_to_file(const std::vector<std::string>& argv, const std::string& dir, const std::string& out_path,
                std::string& err, const std::function<void(pid_t)>& while_running = {}) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err_pipe[1], 2);
        close_range(3, ~0U, 0);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    close(err_pipe[1]);
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(err_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) err.append(buf, static_cast<size_t>(n));
    });
    if (while_running) while_running(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    close(err_pipe[0]);
    return status;
}

// Waits (at most a few seconds) until the file is opened: inotify tells the moment.
struct OpenWatch {
    int fd = -1;
    explicit OpenWatch(const std::string& path) {
        fd = inotify_init1(IN_CLOEXEC);
        if (fd >= 0) inotify_add_watch(fd, path.c_str(), IN_OPEN);
    }
    ~OpenWatch() {
        if (fd >= 0) close(fd);
    }
    bool wait() const {
        alignas(inotify_event) char buf[4096];
        struct pollfd ready = {fd, POLLIN, 0};
        return poll(&ready, 1, 10000) == 1 && read(fd, buf, sizeof buf) > 0;
    }
};

}  // namespace

// Ordinary descriptor limits, and one so low that a directory and a file at once are all
// there is: every file of a 2,000-level tree is found, on one processor and on all, with the
// report of a run without a limit; and with nothing to spare the run ends saying why.
TEST(WalkLimits, ADeepTreeIsWalkedWholeWithFewDescriptors) {
    TempDir t, scratch;
    const std::vector<std::string> env = limited_env(scratch);
    const std::vector<int> depths = {0, 1, 400, 1200, 1998, 1999};
    make_deep_tree(t.path, 2000, depths);
    const RunResult free_run = run_capture(delvix_on(false, {"needle", "*.*+"}), t.path);
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    ASSERT_EQ(count_of(free_run.out, "->SEARCHING "), depths.size());
    ASSERT_NE(free_run.out.find("  a needle at depth 1999\n"), std::string::npos);
    for (const char* limit : {"32", "24", "8"}) {
        // The sanitizers read their own files lazily, and at 8 they may find no descriptor left.
        if (built_with_sanitizers && std::string(limit) == "8") continue;
        for (bool one_processor : {true, false}) {
            SCOPED_TRACE(std::string("descriptors ") + limit + (one_processor ? ", one processor" : ", every processor"));
            const RunResult r = run_capture(delvix_on(one_processor, {"needle", "*.*+"}, limit), t.path, env);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, BANNER);
            EXPECT_TRUE(same_text(steady(free_run.out), steady(r.out)));
        }
    }
    // Standard streams and the searched directory leave no descriptor for the first file
    // (on all processors the walk may get a little further, taking turns with the files).
    // Not under the sanitizers, whose type checks then fail for want of a descriptor.
    for (bool one_processor : {true, false}) {
        if (built_with_sanitizers) break;
        SCOPED_TRACE(one_processor ? "one processor" : "every processor");
        const RunResult r = run_capture(delvix_on(one_processor, {"needle", "*.*+"}, "4"), t.path, env);
        EXPECT_EQ(r.status, 1);
        const std::string fatal = "\aERROR: Too many open files to open '";
        if (one_processor)
            EXPECT_EQ(r.err, BANNER + fatal + "f0000.txt'\n");
        else
            EXPECT_EQ(r.err.compare(0, BANNER.size() + fatal.size(), BANNER + fatal), 0) << r.err;
        EXPECT_EQ(r.err.find("Cannot open"), std::string::npos);
    }
    const int top = open(t.path.c_str(), O_RDONLY | O_DIRECTORY);
    remove_deep_tree(top, "DIR00");
    close(top);
}

// Files deleted, or replaced by a directory, after the walk has listed them and before they
// are searched: each is skipped with a line on the error stream and the run goes on. On one
// processor the moment is certain (they go while a big file before them is searched); on
// all, each one is either searched or reported gone.
TEST(WalkLimits, FilesThatVanishAreSkippedWithALine) {
    for (bool one_processor : {true, false}) {
        SCOPED_TRACE(one_processor ? "one processor" : "every processor");
        TempDir t;
        const std::string big = t.path + "/a_big.txt";
        write_file(big, "a needle first\n");
        ASSERT_EQ(truncate(big.c_str(), 256 << 20), 0);  // sparse: costs no disk, takes a while to read
        const std::vector<std::string> going = {"b_deleted.txt", "c_now_a_dir.txt"};
        for (const std::string& name : going) write_file(t.path + "/" + name, "needle in " + name + "\n");
        write_file(t.path + "/d_stays.txt", "needle that stays\n");

        OpenWatch watch(big);
        std::string err;
        const std::string out_path = t.path + ".out";
        const int status = run_to_file(delvix_on(one_processor, {"needle", "*.*"}), t.path, out_path, err, [&](pid_t) {
            if (!watch.wait()) return;
            fs::remove(t.path + "/" + going[0]);
            fs::remove(t.path + "/" + going[1]);
            fs::create_directory(t.path + "/" + going[1]);
        });
        const std::string out = read_file(out_path);
        fs::remove(out_path);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
        EXPECT_NE(out.find("->SEARCHING a_big.txt\n  a needle first\n"), std::string::npos);
        EXPECT_NE(out.find("->SEARCHING d_stays.txt\n  needle that stays\n"), std::string::npos);
        std::string expected_err = BANNER;
        for (const std::string& name : going) {
            const std::string line = "delvix: " + name + ": vanished before it could be searched\n";
            const bool searched = out.find("->SEARCHING " + name + "\n  needle in " + name + "\n") != std::string::npos;
            if (one_processor) {
                EXPECT_FALSE(searched) << name;
            }
            if (!searched) expected_err += line;
        }
        EXPECT_EQ(err, expected_err);
        if (one_processor) {
            // What is left is reported as a run over the tree as it is now reports it.
            const RunResult after = run_capture(delvix_on(true, {"needle", "*.*"}), t.path);
            EXPECT_TRUE(same_text(steady(after.out), steady(out)));
        }
    }
}

// SIGHUP, as when the terminal closes, with the report going to a file: what was given out
// is in it, to the end of a line, and the run ends by the signal.
TEST(WalkLimits, SighupKeepsTheReportSoFarInAFile) {
    TempDir t;
    const std::string tree = t.path + "/tree";
    make_dirs(tree);
    for (int f = 0; f < 60; ++f) {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "needle " + std::to_string(i) + " of file " + std::to_string(f) + "\n";
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.txt", f);
        write_file(tree + name, text);
    }
    const std::string last = tree + "/z_last.txt";
    write_file(last, "needle at the end\n");
    ASSERT_EQ(truncate(last.c_str(), 1 << 30), 0);  // sparse, and slow to read: the run is still going
    const RunResult full = run_capture(delvix_on(true, {"needle", "*.*"}), tree);
    ASSERT_EQ(full.status, 0) << full.err;

    for (bool one_processor : {true, false}) {
        SCOPED_TRACE(one_processor ? "one processor" : "every processor");
        OpenWatch watch(last);
        std::string err;
        const std::string out_path = t.path + "/report.txt";
        const int status = run_to_file(delvix_on(one_processor, {"needle", "*.*"}), tree, out_path, err, [&](pid_t pid) {
            watch.wait();
            kill(pid, SIGHUP);
        });
        const std::string out = read_file(out_path);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
        EXPECT_EQ(err, BANNER);
        ASSERT_FALSE(out.empty());
        ASSERT_LT(out.size(), full.out.size());
        EXPECT_TRUE(same_text(full.out.substr(0, out.size()), out));
        // The file at the head of the order prints its lines as it finds them: the report
        // may end inside its lines, but never inside a line.
        EXPECT_EQ(out.back(), '\n') << "cut inside a line";
    }
}

// Standard output sent to a file in the searched tree is never searched, as the -o copy is
// not: the report is the one of the tree without it, and says nothing of it.
TEST(WalkLimits, AReportFileInTheTreeIsNotSearched) {
    TempDir t;
    make_dirs(t.path + "/sub");
    write_file(t.path + "/one.txt", "needle one\n");
    write_file(t.path + "/sub/two.txt", "needle two\n");
    const RunResult expected = run_capture(delvix_on(false, {"needle", "*.*+"}), t.path);
    ASSERT_EQ(expected.status, 0);
    for (const char* place : {"/report.txt", "/sub/report.txt"}) {
        SCOPED_TRACE(place);
        std::string err;
        const int status = run_to_file(delvix_on(false, {"needle", "*.*+"}), t.path, t.path + place, err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(err, BANNER);
        EXPECT_TRUE(same_text(steady(expected.out), steady(read_file(t.path + place))));
        fs::remove(t.path + place);
    }
}

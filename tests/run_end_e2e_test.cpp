// How a run ends when it cannot finish: its output fails (a full device, a file grown past
// its limit, a reader gone away) or a signal stops it. What was reported up to there must
// be whole, and nothing may look like a finished report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const std::string BANNER = "DELVIX10 - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives\n";

struct ChildSetup {
    std::string stdout_path;  // opened as standard output; empty: a pipe to the test
    bool ignore_sigpipe = false;
    rlim_t file_size_limit = RLIM_INFINITY;  // with SIGXFSZ ignored, so that a write fails instead
};

struct Child {
    pid_t pid = -1;
    int out = -1;  // the read ends of its standard output (when a pipe) and error stream
    int err = -1;
};

Child start(const std::vector<std::string>& argv, const std::string& dir, const ChildSetup& setup) {
    Child child;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC) != 0 || (setup.stdout_path.empty() && pipe2(out, O_CLOEXEC) != 0)) return child;
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        const int o = setup.stdout_path.empty() ? out[1] : open(setup.stdout_path.c_str(), O_WRONLY);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(err[1], 2);
        std::signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (setup.file_size_limit != RLIM_INFINITY) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {setup.file_size_limit, setup.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    close(err[1]);
    if (out[1] >= 0) close(out[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

std::string read_to_end(int& fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    fd = -1;
    return text;
}

// The raw wait status, once the error stream is read to its end.
int finish(Child& child, std::string& err) {
    err = read_to_end(child.err);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return status;
}

std::vector<std::string> delvix_on(bool one_processor, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DELVIX_BIN};
    if (one_processor) argv = {"taskset", "-c", first_usable_cpu(), DELVIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// files files of lines found lines each: about 30 bytes of report a line.
void write_found_lines(const std::string& dir, int files, int lines) {
    make_dirs(dir);
    for (int f = 0; f < files; ++f) {
        std::string text;
        for (int i = 0; i < lines; ++i) text += "needle " + std::to_string(i) + " of file " + std::to_string(f) + "\n";
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.txt", f);
        write_file(dir + name, text);
    }
}

}  // namespace

TEST(RunEnd, AWriteErrorEndsTheRunWithOneLineAndStatusOne) {
    TempDir t;
    write_found_lines(t.path + "/small", 1, 3);     // the report fails only when it is flushed at the end
    write_found_lines(t.path + "/big", 40, 2000);   // it fails long before the end
    struct Case {
        const char* tree;
        bool copy;  // the copy fails, not the screen
        const char* message;
    } cases[] = {
        {"small", false, "cannot write the report: No space left on device"},
        {"big", false, "cannot write the report: No space left on device"},
        {"small", true, "cannot write the copy file: File too large"},
        {"big", true, "cannot write the copy file: File too large"},
    };
    for (const Case& c : cases) {
        for (bool one_processor : {true, false}) {
            SCOPED_TRACE(std::string(c.tree) + (c.copy ? ", the copy" : ", the screen") +
                         (one_processor ? ", one processor" : ", every processor"));
            // -o will not write to an existing file such as /dev/full: the copy is limited
            // in size instead.
            ChildSetup setup;
            std::vector<std::string> args = {"needle", "*.*", "tmp"};
            if (c.copy) {
                args.insert(args.begin(), {"-o", "../copy.lst"});
                setup.file_size_limit = 100;
            } else {
                setup.stdout_path = "/dev/full";
            }
            Child child = start(delvix_on(one_processor, args), t.path + "/" + c.tree, setup);
            ASSERT_GT(child.pid, 0);
            if (c.copy) read_to_end(child.out);
            std::string err;
            const int status = finish(child, err);
            EXPECT_EQ(err, BANNER + "\ndelvix: " + c.message + "\n");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            fs::remove(t.path + "/copy.lst");
        }
    }
}

TEST(RunEnd, AReaderThatGoesAwayEndsTheRunQuietly) {
    TempDir t;
    write_found_lines(t.path, 100, 2000);  // about 6 MB of report: far more than a pipe holds
    for (bool ignore_sigpipe : {false, true}) {
        for (bool one_processor : {true, false}) {
            SCOPED_TRACE(std::string(ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE as usual") +
                         (one_processor ? ", one processor" : ", every processor"));
            ChildSetup setup;
            setup.ignore_sigpipe = ignore_sigpipe;
            Child child = start(delvix_on(one_processor, {"needle", "*.*"}), t.path, setup);
            ASSERT_GT(child.pid, 0);
            char some[100];
            EXPECT_GT(read(child.out, some, sizeof some), 0);
            close(child.out);
            std::string err;
            const int status = finish(child, err);
            EXPECT_EQ(err, BANNER);
            // Not a finished run: as `| head` ends any other program, or with status 1
            // where the broken pipe is only an error.
            if (ignore_sigpipe) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
            }
        }
    }
}

// The run is held up by a reader that takes its report slowly, stopped after about a
// second, and then read to its end: its report and copy hold what was given out until
// then, to the end of a line.
TEST(RunEnd, ASignalEndsTheRunWithTheReportSoFar) {
    TempDir t;
    write_found_lines(t.path + "/tree", 300, 1000);  // about 9 MB of report
    const std::vector<std::string> args = {"-o", "../copy.lst", "needle", "*.*"};
    const RunResult full = run_capture(delvix_on(false, args), t.path + "/tree");
    ASSERT_EQ(full.status, 0) << full.err;
    fs::remove(t.path + "/copy.lst");

    for (int sig : {SIGTERM, SIGINT}) {
        for (bool one_processor : {true, false}) {
            SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                         (one_processor ? ", one processor" : ", every processor"));
            Child child = start(delvix_on(one_processor, args), t.path + "/tree", {});
            ASSERT_GT(child.pid, 0);
            std::string out;
            char buf[16384];
            const auto began = std::chrono::steady_clock::now();
            bool sent = false;
            for (;;) {
                if (!sent && !out.empty() && std::chrono::steady_clock::now() - began > std::chrono::seconds(1)) {
                    kill(child.pid, sig);
                    sent = true;
                }
                const ssize_t n = read(child.out, buf, sizeof buf);
                if (n <= 0) break;
                out.append(buf, static_cast<size_t>(n));
                if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            close(child.out);
            std::string err;
            const int status = finish(child, err);
            const std::string copy = read_file(t.path + "/copy.lst");
            fs::remove(t.path + "/copy.lst");

            EXPECT_TRUE(sent);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_EQ(err, BANNER);
            ASSERT_FALSE(out.empty());
            ASSERT_LT(out.size(), full.out.size());
            EXPECT_TRUE(same_text(full.out.substr(0, out.size()), out)) << "not the beginning of the full report";
            // The file at the head of the order prints as it goes: the cut falls at the end of a line.
            EXPECT_EQ(out.back(), '\n') << "cut inside a line: " << testing::PrintToString(out.substr(out.size() - 100));
            EXPECT_TRUE(same_text(out, copy));
        }
    }
}

// A reader that stops reading holds the last write forever; a signal still ends the run
// within a few seconds, by that signal.
TEST(RunEnd, ASignalEndsTheRunWhoseReaderHasStopped) {
    TempDir t;
    write_found_lines(t.path + "/tree", 300, 1000);
    Child child = start(delvix_on(false, {"needle", "*.*"}), t.path + "/tree", {});
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pipe fills; nobody reads it
    kill(child.pid, SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - sent < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) kill(child.pid, SIGKILL);
    close(child.out);
    std::string err;
    finish(child, err);
    ASSERT_EQ(done, child.pid) << "still running 20 s after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

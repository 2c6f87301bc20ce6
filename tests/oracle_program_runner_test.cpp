#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/oracle/program_runner.h"
#include "tests/test_support.h"

using oracle::run_program;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class RunProgramTest : public ::testing::Test {
protected:
    std::string out() const { return tmp.path + "/OUT.$$$"; }
    std::string output() const { return read_file(out()); }
    TempDir tmp;
};

TEST_F(RunProgramTest, ExitStatus) {
    write_file(tmp.path + "/plain", "touch " + tmp.path + "/ran\n");  // no #! line
    chmod((tmp.path + "/plain").c_str(), 0755);
    write_file(tmp.path + "/noexec", "#!/bin/sh\n");
    struct Case {
        std::vector<std::string> argv;
        int expected;
    } cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 127"}, 127},  // a program's own 127 is no start failure
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -KILL $$"}, -1},
        {{"/bin/true"}, 0},
        {{"delvix-no-such-program"}, -1},
        {{"/nonexistent/true"}, -1},
        {{tmp.path + "/noexec"}, -1},
        {{tmp.path + "/plain"}, -1},  // not handed to a shell
        {{}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_program(c.argv, out(), {}), c.expected) << (c.argv.empty() ? "" : c.argv.back());
    EXPECT_FALSE(exists(tmp.path + "/ran"));
}

TEST_F(RunProgramTest, LooksProgramsUpAlongThePath) {
    test_support::make_dirs(tmp.path + "/a");
    test_support::make_dirs(tmp.path + "/b");
    write_file(tmp.path + "/a/delvix-probe", "#!/bin/sh\nexit 4\n");  // not executable: passed over
    write_file(tmp.path + "/b/delvix-probe", "#!/bin/sh\nexit 5\n");
    chmod((tmp.path + "/b/delvix-probe").c_str(), 0755);
    const std::string old = getenv("PATH");
    setenv("PATH", (tmp.path + "/a::" + tmp.path + "/b:" + old).c_str(), 1);
    const int status = run_program({"delvix-probe"}, out());
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(status, 5);
}

TEST_F(RunProgramTest, ArgumentsReachTheProgramUnchanged) {
    const std::vector<std::string> args = {"printf", "[%s]", "a b", "$(x)", "`y`", ";", "|", ">z", "*", "", "'\""};
    ASSERT_EQ(run_program(args, out()), 0);
    EXPECT_EQ(output(), "[a b][$(x)][`y`][;][|][>z][*][]['\"]");
}

TEST_F(RunProgramTest, OutputFileIsTruncatedAndFoundByItsDosName) {
    write_file(tmp.path + "/out.$$$", "a much longer old content");
    std::string dos = "C:" + tmp.path + "/OUT.$$$";
    for (char& c : dos)
        if (c == '/') c = '\\';
    ASSERT_EQ(run_program({"printf", "new"}, dos), 0);
    EXPECT_EQ(read_file(tmp.path + "/out.$$$"), "new");
}

TEST_F(RunProgramTest, NothingRunsWithoutItsOutputFile) {
    write_file(tmp.path + "/target", "keep");
    ASSERT_EQ(symlink("target", out().c_str()), 0);
    const std::string marker = tmp.path + "/ran";
    EXPECT_EQ(run_program({"touch", marker}, out()), -1);
    EXPECT_EQ(run_program({"touch", marker}, tmp.path + "/missing/OUT"), -1);
    EXPECT_FALSE(exists(marker));
    EXPECT_EQ(read_file(tmp.path + "/target"), "keep");
}

TEST_F(RunProgramTest, StandardStreams) {
    ASSERT_EQ(run_program({"readlink", "/proc/self/fd/0"}, out()), 0);
    EXPECT_EQ(output(), "/dev/null\n");
    char mine[4096] = {};
    ASSERT_GT(readlink("/proc/self/fd/2", mine, sizeof mine - 1), 0);
    ASSERT_EQ(run_program({"readlink", "/proc/self/fd/2"}, out()), 0);
    EXPECT_EQ(output(), std::string(mine) + "\n");
}

// An archiver must never be able to ask for a password on the user's terminal.
TEST_F(RunProgramTest, NewSessionWithoutTerminal) {
    ASSERT_EQ(run_program({"cat", "/proc/self/stat"}, out()), 0);
    const std::string stat = output();
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = -1;
    fields >> state >> ppid >> pgrp >> session >> tty;
    const long pid = std::stol(stat);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(tty, 0);
}

TEST_F(RunProgramTest, NoOtherDescriptorIsInherited) {
    const int leaked = open("/dev/null", O_RDONLY);  // without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(dup2(leaked, 57), 57);
    ASSERT_EQ(run_program({"sh", "-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done"}, out()), 0);
    close(57);
    close(leaked);
    std::string fds = output();
    // sh itself may hold a descriptor of its own above 2 (none is /dev/null of ours).
    EXPECT_EQ(fds.find("\n57\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.substr(0, 6), "0\n1\n2\n") << fds;
}

TEST_F(RunProgramTest, NamedVariablesAreRemovedInTheChildOnly) {
    setenv("DELVIX_GONE", "1", 1);
    setenv("DELVIX_GONE_TOO", "1", 1);
    setenv("DELVIX_KEPT", "2", 1);
    ASSERT_EQ(run_program({"env"}, out(), {"DELVIX_GONE", "DELVIX_GONE_TOO"}), 0);
    const std::string env = "\n" + output();
    EXPECT_EQ(env.find("\nDELVIX_GONE="), std::string::npos);
    EXPECT_EQ(env.find("\nDELVIX_GONE_TOO="), std::string::npos);
    EXPECT_NE(env.find("\nDELVIX_KEPT=2\n"), std::string::npos);
    EXPECT_STREQ(getenv("DELVIX_GONE"), "1");
    unsetenv("DELVIX_GONE");
    unsetenv("DELVIX_GONE_TOO");
    unsetenv("DELVIX_KEPT");
}

// A child whose exec fails must not write out the parent's buffered output a second time.
TEST_F(RunProgramTest, ParentStreamsAreNotFlushedByTheChild) {
    std::FILE* report = std::fopen((tmp.path + "/report").c_str(), "w");
    ASSERT_NE(report, nullptr);
    std::fputs("pending", report);
    EXPECT_EQ(run_program({"delvix-no-such-program"}, out()), -1);
    std::fclose(report);
    EXPECT_EQ(read_file(tmp.path + "/report"), "pending");
}

void on_alarm(int) {}

TEST_F(RunProgramTest, WaitSurvivesSignals) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the wait is interrupted
    struct sigaction old {};
    sigaction(SIGALRM, &action, &old);
    itimerval every{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    const int status = run_program({"sh", "-c", "sleep 0.2; printf done; exit 7"}, out());
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(output(), "done");
}

}  // namespace

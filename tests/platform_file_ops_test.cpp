#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/file_ops.h"
#include "tests/dos_file_ops.h"
#include "tests/test_support.h"

using namespace delvix::platform;
using test_support::delete_file;
using test_support::executable_directory;
using test_support::make_dirs;
using test_support::open_output_file;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::string dos_form(const std::string& host) {
    std::string dos = "C:";
    for (char c : host) dos += c == '/' ? '\\' : c;
    return dos;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_fd(int fd) {
    std::string bytes;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    return bytes;
}

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        make_dirs(tmp.path + "/docs");
        write_file(tmp.path + "/docs/readme.txt", std::string("text\0\x1a\r\nrest", 12));
        ASSERT_EQ(mkfifo((tmp.path + "/fifo").c_str(), 0600), 0);
        write_file(tmp.path + "/target", "keep me");
        ASSERT_EQ(symlink("target", (tmp.path + "/link").c_str()), 0);
        ASSERT_EQ(symlink("missing", (tmp.path + "/dangling").c_str()), 0);
        dos = dos_form(tmp.path);
        old_umask = umask(022);
    }
    void TearDown() override { umask(old_umask); }
    TempDir tmp;
    std::string dos;
    mode_t old_umask = 0;
};

TEST_F(FileOpsTest, OpensRegularFilesOnly) {
    const int fd = open_for_reading(dos + "\\DOCS\\README.TXT");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), std::string("text\0\x1a\r\nrest", 12));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);  // no program run later inherits it
    close(fd);

    // A FIFO without a writer would block the open forever; a directory opens but is no file.
    for (const char* name : {"\\FIFO", "\\DOCS", "\\NOPE"}) EXPECT_EQ(open_for_reading(dos + name), -1) << name;
    EXPECT_EQ(open_for_reading("/dev/null"), -1);
}

TEST_F(FileOpsTest, OpenInDirectoryReadsWithoutTouchingTheAccessTime) {
    const std::string path = tmp.path + "/docs/readme.txt";
    // An access time older than the change: a read with the usual open would move it on.
    const struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const int dir = open((tmp.path + "/docs").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    struct stat info {};
    const int fd = open_file_in(dir, "readme.txt", &info);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(info.st_size, 12);
    EXPECT_EQ(read_fd(fd), std::string("text\0\x1a\r\nrest", 12));
    close(fd);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1000);
    close(dir);

    const int top = open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    for (const char* name : {"fifo", "docs", "nope", "dangling"}) EXPECT_EQ(open_file_in(top, name), -1) << name;
    const int linked = open_file_in(top, "link");
    ASSERT_GE(linked, 0);
    EXPECT_EQ(read_fd(linked), "keep me");
    close(linked);
    close(top);
}

// O_NOATIME is refused for a file of another owner without the right to pass over its access
// time: the file is opened all the same.
TEST_F(FileOpsTest, OpenInDirectoryOpensAFileOfAnotherOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod((tmp.path + "/docs").c_str(), 0755), 0);
    ASSERT_EQ(chmod((tmp.path + "/docs/readme.txt").c_str(), 0644), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int dir = open((tmp.path + "/docs").c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0) _exit(3);  // a temporary folder under one the user cannot enter
        for (int i = 0; i < 2; ++i) {  // refused once, then not asked for again
            const int fd = open_file_in(dir, "readme.txt");
            if (fd < 0 || read_fd(fd) != std::string("text\0\x1a\r\nrest", 12)) _exit(1);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the temporary folder is closed to other users";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileOpsTest, StreamReadsRawBytes) {
    std::FILE* f = fopen_for_reading(dos + "\\docs\\ReadMe.txt");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 12u);
    EXPECT_EQ(std::string(buf, 12), std::string("text\0\x1a\r\nrest", 12));
    std::fclose(f);
    EXPECT_EQ(fopen_for_reading(dos + "\\FIFO"), nullptr);
}

TEST_F(FileOpsTest, CreateNewFileNeverTouchesAnExistingEntry) {
    write_file(tmp.path + "/report.txt", "old");
    write_file(tmp.path + "/locked", "old");
    chmod((tmp.path + "/locked").c_str(), 0);
    struct Case {
        const char* dos;
        CreateResult expected;
    } cases[] = {
        {"\\report.txt", CreateResult::exists},
        {"\\REPORT.TXT", CreateResult::exists},  // the look-up finds report.txt
        {"\\LOCKED", CreateResult::exists},      // unreadable, still there
        {"\\link", CreateResult::exists},
        {"\\DANGLING", CreateResult::exists},    // a link to nothing: never created through
        {"\\FIFO", CreateResult::exists},
        {"\\DOCS", CreateResult::exists},
        {"\\NOPE\\NEW.TXT", CreateResult::failed},
    };
    for (const Case& c : cases) {
        std::FILE* f = nullptr;
        EXPECT_EQ(create_new_file(dos + c.dos, &f), c.expected) << c.dos;
        EXPECT_EQ(f, nullptr) << c.dos;
    }
    EXPECT_EQ(read_file(tmp.path + "/report.txt"), "old");
    EXPECT_EQ(read_file(tmp.path + "/target"), "keep me");
    EXPECT_FALSE(exists(tmp.path + "/missing"));
}

TEST_F(FileOpsTest, CreateNewFileKeepsTypedNameAndUsualMode) {
    std::FILE* f = nullptr;
    ASSERT_EQ(create_new_file(dos + "\\DOCS\\Out.LST", &f), CreateResult::created);
    ASSERT_NE(f, nullptr);
    std::fputs("line\n", f);
    std::fclose(f);
    EXPECT_EQ(read_file(tmp.path + "/docs/Out.LST"), "line\n");
    EXPECT_EQ(mode_of(tmp.path + "/docs/Out.LST"), 0644u);
}

TEST_F(FileOpsTest, OutputFileIsPrivateTruncatedAndNeverThroughALink) {
    const int fd = open_output_file(dos + "\\DOCS\\DELVIX2.$$$");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(mode_of(tmp.path + "/docs/DELVIX2.$$$"), 0600u);

    const int again = open_output_file(dos + "\\docs\\delvix2.$$$");  // the same file, found by the look-up
    ASSERT_GE(again, 0);
    EXPECT_EQ(read_file(tmp.path + "/docs/DELVIX2.$$$"), "");
    close(again);

    for (const char* name : {"\\LINK", "\\DANGLING", "\\FIFO", "\\DOCS", "\\NOPE\\X"})
        EXPECT_EQ(open_output_file(dos + name), -1) << name;
    EXPECT_EQ(read_file(tmp.path + "/target"), "keep me");
    EXPECT_FALSE(exists(tmp.path + "/missing"));
}

TEST_F(FileOpsTest, DeleteFile) {
    write_file(tmp.path + "/docs/delvix1.$$$", "");
    EXPECT_TRUE(delete_file(dos + "\\DOCS\\DELVIX1.$$$"));
    EXPECT_FALSE(exists(tmp.path + "/docs/delvix1.$$$"));
    EXPECT_FALSE(delete_file(dos + "\\DOCS\\DELVIX1.$$$"));
    EXPECT_TRUE(delete_file(dos + "\\LINK"));  // the link goes, not its target
    EXPECT_EQ(read_file(tmp.path + "/target"), "keep me");
}

TEST(ExecutableDirectory, HoldsThisProgram) {
    const std::string dir = executable_directory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(exists(dir + program_invocation_short_name));
}

}  // namespace

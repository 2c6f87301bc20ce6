#include "search/directory_handles.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace delvix::search {
namespace {

using namespace test_support;

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// More directories listed than the account keeps descriptors for (a quarter of a low
// limit): the oldest give theirs up. A file is still opened in every one of them, through
// the one put back from its parent, except in one that another directory has taken the
// place of since it was listed: that one is gone, and nothing of the new one is read.
TEST(DirectoryHandles, DirectoriesThatGaveUpTheirDescriptorAreOpenedAgainOnlyIfStillTheSame) {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 64;  // before the first use of the account, which reads it once
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    TempDir t;
    constexpr int DIRECTORIES = 40;
    auto name_of = [](int i) { return "D" + std::to_string(100 + i); };
    for (int i = 0; i < DIRECTORIES; ++i) {
        make_dirs(t.path + "/" + name_of(i));
        write_file(t.path + "/" + name_of(i) + "/F.TXT", name_of(i));
    }
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    const SharedDir root = open_walk_root("");
    ASSERT_TRUE(root);
    std::vector<SharedDir> dirs;
    std::vector<platform::DirEntry> entries;
    for (int i = 0; i < DIRECTORIES; ++i) {
        dirs.push_back(subdirectory_of(root, name_of(i)));
        ASSERT_TRUE(list_walk_directory(*dirs.back(), entries)) << name_of(i);
        ASSERT_EQ(entries.size(), 1u);
    }
    const std::string replaced = t.path + "/" + name_of(0);
    ASSERT_EQ(std::rename(replaced.c_str(), (t.path + "/OLD").c_str()), 0);
    make_dirs(replaced);
    write_file(replaced + "/F.TXT", "the new one");

    for (int i = 0; i < DIRECTORIES; ++i) {
        SCOPED_TRACE(name_of(i));
        const int fd = open_search_file(*dirs[i], "F.TXT");
        if (i == 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_TRUE(vanished(errno)) << errno;
            if (fd >= 0) close_search_file(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << errno;
        EXPECT_EQ(read_all(fd), name_of(i));
        close_search_file(fd);
    }
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace delvix::search

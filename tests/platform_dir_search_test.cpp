#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dir_search.h"
#include "tests/dos_find.h"
#include "tests/test_support.h"

using delvix::platform::dos_name_matches;
using test_support::ATTR_DIRECTORY;
using test_support::ATTR_NORMAL;
using test_support::find_entries;
using test_support::make_dirs;
using test_support::TempDir;
using test_support::write_file;

namespace {

struct NameCase {
    const char* wildcard;
    const char* name;
    bool expected;
};

const NameCase NAME_CASES[] = {
    {"*.*", "readme.txt", true},
    {"*.*", "noext", true},
    {"*.*", ".profile", true},
    {"*.*", "a.b.c", true},
    {"*.", "noext", true},
    {"*.", "trailing.", true},       // the extension after the last dot is empty
    {"*.", "a.txt", false},
    {"*.", ".profile", false},
    {"*", "noext", true},
    {"*", "a.txt", false},           // no dot in the wildcard: no extension in the name
    {"README", "readme", true},
    {"README", "readme.txt", false},
    {"*.TXT", "readme.txt", true},
    {"*.TXT", "a.b.txt", true},       // the base may hold dots
    {"*.TXT", "a.txt.bak", false},    // only the last dot splits
    {"*.TX", "a.txt", false},
    {"*.TXT", "a.tx", false},
    {"A.B.*", "a.b.c", true},
    {"A.B.*", "a.c", false},
    {"A?.TXT", "ab.txt", true},
    {"A?.TXT", "a.txt", true},        // '?' takes nothing at the end of a part
    {"A?.TXT", "abc.txt", false},
    {"A??", "a", true},
    {"A?B", "ab", false},             // ... but only at the end
    {"?", "ab", false},
    {"*.T?", "x.t", true},
    {"*.?XT", "x.txt", true},
    {"*.?XT", "x.xt", false},
    {"B*A", "banana", true},          // a star gives back what the rest needs
    {"*AN*A", "banana", true},
    {"*AN*A", "banan", false},
    {"*N", "banana", false},
    {"READ*.T*", "readme.txt", true},
    {"*.*X", "a.", false},
    {"[1].TXT", "[1].txt", true},     // no sets: '[' is a character
    {"[1].TXT", "1.txt", false},
    {"CAF\xc3\x89", "caf\xc3\xa9", false},  // only a-z fold
    {"readme.TXT", "README.txt", true},
};

TEST(DosNameMatches, Table) {
    for (const NameCase& c : NAME_CASES)
        EXPECT_EQ(dos_name_matches(c.wildcard, c.name), c.expected) << c.wildcard << " " << c.name;
}

std::vector<std::string> names(const std::vector<test_support::FindRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name);
    return out;
}

class FindEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string d = tmp.path + "/dir";
        make_dirs(d + "/sub");
        make_dirs(d + "/sub.d");
        write_file(d + "/sub/inner.txt", "");
        for (const char* f : {"b.txt", "B.TXT", "a.txt", "Z.txt", "noext", ".hidden", "x.tar.gz"})
            write_file(d + "/" + f, f);
        ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((d + "/fifo.txt").c_str(), 0600), 0);
        ASSERT_EQ(symlink("a.txt", (d + "/linkfile").c_str()), 0);
        ASSERT_EQ(symlink("sub", (d + "/linkdir").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (d + "/dangling").c_str()), 0);
        ASSERT_EQ(symlink("fifo", (d + "/linkfifo").c_str()), 0);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock = d + "/sock";
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(s);
        dos = "C:";
        for (char c : tmp.path) dos += c == '/' ? '\\' : c;
        dos += "\\DIR\\";  // the directory is stored as "dir"
    }
    TempDir tmp;
    std::string dos;
};

struct FindCase {
    const char* wildcard;
    unsigned mask;
    std::vector<std::string> expected;
};

TEST_F(FindEntriesTest, ReturnsMatchingFilesAndDirectoriesInByteOrder) {
    const FindCase cases[] = {
        {"*.*", ATTR_NORMAL, {".hidden", "B.TXT", "Z.txt", "a.txt", "b.txt", "linkfile", "noext", "x.tar.gz"}},
        {"*.*", ATTR_DIRECTORY,
         {".hidden", "B.TXT", "Z.txt", "a.txt", "b.txt", "linkfile", "noext", "sub", "sub.d", "x.tar.gz"}},
        {"*.", ATTR_DIRECTORY, {"linkfile", "noext", "sub"}},  // the walk's search for subdirectories
        {"*.", ATTR_NORMAL, {"linkfile", "noext"}},
        {"*.TXT", ATTR_NORMAL, {"B.TXT", "Z.txt", "a.txt", "b.txt"}},
        {"B.TXT", ATTR_NORMAL, {"B.TXT", "b.txt"}},
        {"?.TXT", ATTR_NORMAL, {"B.TXT", "Z.txt", "a.txt", "b.txt"}},
        {"*.GZ", ATTR_NORMAL, {"x.tar.gz"}},
        {"SUB", ATTR_NORMAL, {}},
        {"SUB", ATTR_DIRECTORY, {"sub"}},
        {"LINK*", ATTR_DIRECTORY, {"linkfile"}},
        {"FIFO*.*", ATTR_DIRECTORY, {}},
        {"SOCK", ATTR_DIRECTORY, {}},
        {"DANGLING", ATTR_NORMAL, {}},
        {"", ATTR_DIRECTORY, {}},
    };
    for (const FindCase& c : cases)
        EXPECT_EQ(names(find_entries(dos + c.wildcard, c.mask)), c.expected) << c.wildcard << " " << c.mask;
}

TEST_F(FindEntriesTest, DirectoryPartForms) {
    EXPECT_EQ(names(find_entries(tmp.path + "/dir/SUB*.*", ATTR_DIRECTORY)), (std::vector<std::string>{"sub", "sub.d"}));
    EXPECT_EQ(names(find_entries(dos + "SUB\\..\\Z.*", ATTR_NORMAL)), (std::vector<std::string>{"Z.txt"}));
    EXPECT_TRUE(find_entries(dos + "NOPE\\*.*", ATTR_DIRECTORY).empty());
    EXPECT_TRUE(find_entries(dos + "A.TXT\\*.*", ATTR_DIRECTORY).empty());  // a file is no directory
    EXPECT_EQ(names(find_entries(dos + "SUB\\*.*", ATTR_DIRECTORY)), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(names(find_entries(dos + "LINKDIR\\*.*", ATTR_DIRECTORY)), std::vector<std::string>{"inner.txt"});
}

TEST_F(FindEntriesTest, CurrentDirectory) {
    char* here = getcwd(nullptr, 0);
    ASSERT_EQ(chdir((tmp.path + "/dir").c_str()), 0);
    const auto plain = names(find_entries("Z.*", ATTR_NORMAL));
    const auto drive = names(find_entries("C:Z.*", ATTR_NORMAL));
    ASSERT_EQ(chdir(here), 0);
    free(here);
    EXPECT_EQ(plain, std::vector<std::string>{"Z.txt"});
    EXPECT_EQ(drive, std::vector<std::string>{"Z.txt"});
}

}  // namespace

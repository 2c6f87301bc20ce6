#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/host_path.h"
#include "tests/test_support.h"

using delvix::platform::resolve_host_path;
using test_support::make_dirs;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The temporary directory as a DOS path: drive, backslashes.
std::string dos_form(const std::string& host) {
    std::string dos = "C:" + host;
    for (char& c : dos)
        if (c == '/') c = '\\';
    return dos;
}

struct ResolveCase {
    const char* dos;    // appended to the temporary directory's DOS form
    const char* host;   // expected, appended to the temporary directory's host path
};

const ResolveCase RESOLVE_CASES[] = {
    {"\\docs\\readme.txt", "/docs/readme.txt"},     // as stored: no look-up needed
    {"\\DOCS\\README.TXT", "/docs/readme.txt"},
    {"/Docs/ReadMe.Txt", "/docs/readme.txt"},        // '/' is a separator too
    {"\\DOCS\\*.TXT", "/docs/*.TXT"},                // a wildcard name stays, its directory is found
    {"\\DOCS\\", "/docs/"},
    {"\\DOCS\\\\README.TXT", "/docs/readme.txt"},    // a doubled separator is one
    {"\\ABC", "/Abc"},                               // Abc < aBC < abc in byte order
    {"\\abc", "/abc"},                               // an exact name wins over the order
    {"\\aBc", "/Abc"},
    {"\\DOCS\\NEW.TXT", "/docs/NEW.TXT"},            // a file to be created keeps its typed case
    {"\\NOPE\\README.TXT", "/NOPE/README.TXT"},      // everything after an unmatched part as typed
    {"\\NOPE\\..\\DOCS", "/NOPE/../DOCS"},
    {"\\DOCS\\README.TXT\\X", "/docs/readme.txt/X"}, // a file is no directory
    {"\\LINK\\README.TXT", "/link/readme.txt"},      // a link to a directory is a path like any
    {"\\CAF\xc3\xa9", "/caf\xc3\xa9"},               // only a-z fold ...
    {"\\CAF\xc3\x89", "/CAF\xc3\x89"},               // ... so É is not é
    {"\\DOCS\\.\\..\\ABC", "/docs/./../Abc"},
};

class HostPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        make_dirs(tmp.path + "/docs");
        write_file(tmp.path + "/docs/readme.txt", "r");
        for (const char* name : {"abc", "aBC", "Abc"}) write_file(tmp.path + "/" + name, name);
        write_file(tmp.path + "/caf\xc3\xa9", "");
        ASSERT_EQ(symlink("docs", (tmp.path + "/link").c_str()), 0);
    }
    TempDir tmp;
};

TEST_F(HostPathTest, ResolvesEachComponentAsDosWould) {
    for (const ResolveCase& c : RESOLVE_CASES)
        EXPECT_EQ(resolve_host_path(dos_form(tmp.path) + c.dos), tmp.path + c.host) << c.dos;
}

TEST_F(HostPathTest, DriveAndEmptyPaths) {
    EXPECT_EQ(resolve_host_path(""), "");
    EXPECT_EQ(resolve_host_path("C:"), "");
    EXPECT_EQ(resolve_host_path("C:\\"), "/");
    EXPECT_EQ(resolve_host_path("c:plain"), "plain");  // relative, no such entry here
    EXPECT_EQ(resolve_host_path("\\"), "/");
}

TEST_F(HostPathTest, LongNamesAreKeptWhole) {
    const std::string name(250, 'x');
    const std::string deep = tmp.path + "/" + name + "/" + name + "/" + name;
    make_dirs(deep);
    write_file(deep + "/" + name, "");
    const std::string upper(250, 'X');
    EXPECT_EQ(resolve_host_path(dos_form(tmp.path) + "\\" + upper + "\\" + upper + "\\" + upper + "\\" + upper),
              deep + "/" + name);
}

// Repeated look-ups in one directory are served from memory; what changes on disk in
// between must still be seen.
TEST_F(HostPathTest, EntriesCreatedLaterAreFound) {
    const std::string dos = dos_form(tmp.path);
    EXPECT_EQ(resolve_host_path(dos + "\\DOCS\\LATER.TXT"), tmp.path + "/docs/LATER.TXT");
    write_file(tmp.path + "/docs/later.txt", "");
    EXPECT_EQ(resolve_host_path(dos + "\\DOCS\\LATER.TXT"), tmp.path + "/docs/later.txt");

    EXPECT_EQ(resolve_host_path(dos + "\\TEMP\\X.$$$"), tmp.path + "/TEMP/X.$$$");
    make_dirs(tmp.path + "/temp");
    write_file(tmp.path + "/temp/x.$$$", "");
    EXPECT_EQ(resolve_host_path(dos + "\\TEMP\\X.$$$"), tmp.path + "/temp/x.$$$");
}

TEST_F(HostPathTest, RenamedDirectoryIsFoundAgain) {
    const std::string dos = dos_form(tmp.path);
    EXPECT_EQ(resolve_host_path(dos + "\\DOCS\\README.TXT"), tmp.path + "/docs/readme.txt");
    EXPECT_EQ(resolve_host_path(dos + "\\DOCS\\"), tmp.path + "/docs/");
    ASSERT_EQ(std::rename((tmp.path + "/docs").c_str(), (tmp.path + "/Docs").c_str()), 0);
    EXPECT_EQ(resolve_host_path(dos + "\\DOCS\\README.TXT"), tmp.path + "/Docs/readme.txt");
    EXPECT_EQ(resolve_host_path(dos + "\\DOCS\\"), tmp.path + "/Docs/");
}

TEST_F(HostPathTest, ManyDirectoriesInTurn) {
    // More directories than any small memory holds, visited twice.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) {
            const std::string dir = tmp.path + "/d" + std::to_string(i);
            if (round == 0) {
                make_dirs(dir);
                write_file(dir + "/f", "");
            }
            EXPECT_EQ(resolve_host_path(dos_form(tmp.path) + "\\D" + std::to_string(i) + "\\F"), dir + "/f");
        }
    }
}

}  // namespace

// The walk and the dispatch, through the real binary in temporary trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/test_support.h"

using namespace test_support;

namespace {

const std::string SEPARATOR = "\n===============================================================\n";

// Only the report between the parameter echo and the summary.
std::string body(const std::string& out) {
    size_t start = out.find(SEPARATOR);
    size_t end = out.rfind("===============================================================\n\nSUMMARY");
    if (start == std::string::npos || end == std::string::npos) return "<no report>" + out;
    start += SEPARATOR.size();
    return out.substr(start, end - start);
}


}  // namespace

TEST(DirectoryWalk, RecursionOrderAndWhatIsEntered) {
    TempDir t;
    const std::string w = t.path + "/w";
    for (const char* d : {"sub", "sub/deeper", "OLD.BAK", "OLD", ".hidden", "Zeta"}) make_dirs(w + "/" + d);
    write_file(w + "/b.txt", "top b\n");
    write_file(w + "/a.txt", "top a\n");
    write_file(w + "/.dot.txt", "dot\n");
    write_file(w + "/noext", "a file without extension is walked as a directory\n");
    write_file(w + "/sub/s.txt", "in sub\n");
    write_file(w + "/sub/deeper/d.txt", "deeper\n");
    write_file(w + "/OLD.BAK/x.txt", "never\n");
    write_file(w + "/OLD/o.txt", "old\n");
    write_file(w + "/.hidden/h.txt", "never\n");
    write_file(w + "/Zeta/z.txt", "zeta\n");
    make_dirs(t.path + "/outside");
    write_file(t.path + "/outside/never.txt", "never\n");
    ASSERT_EQ(symlink((t.path + "/outside").c_str(), (w + "/link").c_str()), 0);
    ASSERT_EQ(symlink((w + "/a.txt").c_str(), (w + "/alink.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((w + "/fifo.txt").c_str(), 0644), 0);

    RunResult r = run_capture({DELVIX_BIN, "e", "*.TXT+"}, w);
    EXPECT_EQ(body(r.out),
              "->SEARCHING a.txt\n"
              "->SEARCHING alink.txt\n"
              "->SEARCHING b.txt\n"
              "->SEARCHING OLD\\o.txt\n"
              "->SEARCHING Zeta\\z.txt\n  zeta\n"
              "->SEARCHING sub\\s.txt\n"
              "->SEARCHING sub\\deeper\\d.txt\n  deeper\n");
    EXPECT_EQ(r.status, 0);

    // A file whose name begins with a dot is skipped silently, unless a filter turns it
    // away first: then it is reported and counted.
    r = run_capture({DELVIX_BIN, "-x", "dot", "e", "*.TXT"}, w);
    EXPECT_EQ(body(r.out), "!!!EXCLUDED: .dot.txt\n->SEARCHING a.txt\n->SEARCHING alink.txt\n->SEARCHING b.txt\n");
}

TEST(DirectoryWalk, UpperCasePatternFindsLowerCaseTree) {
    TempDir t;
    make_dirs(t.path + "/docs/old");
    write_file(t.path + "/docs/readme.txt", "the needle\n");
    write_file(t.path + "/docs/old/notes.txt", "old needle\n");
    write_file(t.path + "/docs/skip.doc", "needle\n");
    RunResult r = run_capture({DELVIX_BIN, "needle", "docs/*.txt+"}, t.path);
    EXPECT_EQ(body(r.out), "->SEARCHING DOCS\\readme.txt\n  the needle\n->SEARCHING DOCS\\old\\notes.txt\n  old needle\n");
    r = run_capture({DELVIX_BIN, "needle", "c:docs\\"}, t.path);  // a drive is ignored; a directory means *.*
    EXPECT_EQ(body(r.out), "->SEARCHING C:DOCS\\readme.txt\n  the needle\n->SEARCHING C:DOCS\\skip.doc\n  needle\n");
    r = run_capture({DELVIX_BIN, "needle", "c:*.txt"}, t.path + "/docs");
    EXPECT_EQ(body(r.out), "->SEARCHING C:readme.txt\n  the needle\n");
}

TEST(DirectoryWalk, ShortenedArchiveExtensionsGoToTheArchiveSearch) {
    TempDir t;
    make_dirs(t.path + "/tmp");
    for (const char* name : {"X.ZI", "Y.A", "Z.LZ", "W.RC", "V.IP", "U.ZH"}) write_file(t.path + "/" + name, "needle\n");
    // None is an archive: each one found as an archive is only skipped with the lister's message.
    RunResult r = run_capture({DELVIX_BIN, "needle", "*.*", "tmp"}, t.path);
    EXPECT_EQ(steady(r.out).substr(r.out.find(SEPARATOR)),
              SEPARATOR +
              "->SEARCHING U.ZH\n  needle\n"
              "->SEARCHING V.IP\n  needle\n"
              "->SEARCHING W.RC\n  needle\n"
              "==>ARCHIVE X.ZI\n\n!!!FV.COM not found or failed on 'X.ZI'!!!\n"
              "==>ARCHIVE Y.A\n\n!!!FV.COM not found or failed on 'Y.A'!!!\n"
              "==>ARCHIVE Z.LZ\n\n!!!FV.COM not found or failed on 'Z.LZ'!!!\n" +
              summary_text({3, 3, 24, 3, 0, 0}));
    EXPECT_TRUE(std::filesystem::is_empty(t.path + "/tmp"));
    // A real archive under a shortened extension that names no archiver stops the run.
    std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/real/t.zip", t.path + "/A.ZI");
    r = run_capture({DELVIX_BIN, "needle", "A.ZI", "tmp"}, t.path);
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "\nUnrecognised archive 'A.ZI'\n");
    EXPECT_EQ(r.status, 1);
}

TEST(ArchiveSearch, ControlBytesInTheArchiveNameAreShownAsQuestionMarks) {
    TempDir t;
    std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/real/t.zip", t.path + "/e\x1b[31mvil.zip");
    RunResult r = run_capture({DELVIX_BIN, "needle", "*.ZIP"}, t.path);
    EXPECT_EQ(body(r.out).substr(0, 29), "==>ARCHIVE e?[31mvil.zip\n--->");
}

// The counters do not wrap at 2^32: a sparse file of 4 GiB and 100 bytes is searched to its
// last line and counted whole.
TEST(Summary, CountersPassFourGiB) {
    TempDir t;
    const std::string path = t.path + "/big.txt";
    const uint64_t size = (uint64_t{1} << 32) + 100;
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    {
        FILE* f = std::fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, static_cast<off_t>(size - 20), SEEK_SET), 0);
        std::fputs("the needle\n", f);
        std::fclose(f);
    }
    RunResult r = run_capture({DELVIX_BIN, "needle", "big.txt", "/tmp"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  the needle\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nCharacters searched:   \t4294967397\n"), std::string::npos) << r.out;
}

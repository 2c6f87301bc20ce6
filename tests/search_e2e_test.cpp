// The walk, the dispatch and the archive search, through the real binary in temporary
// trees. The archive search runs against stand-ins: a scripted fv placed beside a copy
// of the program that runs fv as a program, and scripted archivers first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

void write_script(const std::string& path, const std::string& text) {
    write_file(path, "#!/bin/sh\n" + text);
    chmod(path.c_str(), 0755);
}

// A tree with a stand-in fv beside a copy of delvix, and stand-in archivers.
struct StandIns {
    TempDir t;
    std::string work, bin, path, log;
    StandIns() {
        work = t.path + "/work";
        bin = t.path + "/bin";
        path = t.path + "/path";
        log = t.path + "/args.log";
        make_dirs(work + "/tmp");
        make_dirs(bin);
        make_dirs(path);
        std::filesystem::copy_file(DELVIX_EXTERNAL_FV_BIN, bin + "/delvix");
        write_script(bin + "/fv", "cat \"$FV_LISTING\"\nexit \"${FV_STATUS:-0}\"\n");
        // Every archiver prints a line naming the member it was asked for; a member whose
        // name holds "fail" fails. Each call's arguments go to the log, one [..] each.
        const std::string archiver =
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$ARGLOG\"; echo >> \"$ARGLOG\"\n"
            "for last in \"$@\"; do :; done\n"
            "case \"$last\" in *fail*|*FAIL*) exit 9;; esac\n"
            "printf 'the needle of %s\\n' \"$last\"\n";
        for (const char* name : {"unzip", "nomarch", "bsdtar", "unar", "7z"}) write_script(path + "/" + name, archiver);
    }
    RunResult run(std::vector<std::string> args, const std::string& listing, int fv_status = 0) {
        write_file(t.path + "/listing", listing);
        args.insert(args.begin(), bin + "/delvix");
        return run_capture(args, work,
                           {"PATH=" + path + ":/usr/bin:/bin", "FV_LISTING=" + t.path + "/listing",
                            "FV_STATUS=" + std::to_string(fv_status), "ARGLOG=" + log});
    }
};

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
    symlink((t.path + "/outside").c_str(), (w + "/link").c_str());
    symlink((w + "/a.txt").c_str(), (w + "/alink.txt").c_str());
    mkfifo((w + "/fifo.txt").c_str(), 0644);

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
    StandIns s;
    for (const char* name : {"X.ZI", "Y.A", "Z.LZ", "W.RC", "V.IP", "U.ZH"}) write_file(s.work + "/" + name, "needle\n");
    // The lister fails: each archive is only skipped with the lister's message.
    RunResult r = s.run({"needle", "*.*", "tmp"}, "", 1);
    EXPECT_EQ(steady(r.out).substr(r.out.find(SEPARATOR)),
              SEPARATOR +
              "->SEARCHING U.ZH\n  needle\n"
              "->SEARCHING V.IP\n  needle\n"
              "->SEARCHING W.RC\n  needle\n"
              "==>ARCHIVE X.ZI\n\n!!!FV.COM not found or failed on 'X.ZI'!!!\n"
              "==>ARCHIVE Y.A\n\n!!!FV.COM not found or failed on 'Y.A'!!!\n"
              "==>ARCHIVE Z.LZ\n\n!!!FV.COM not found or failed on 'Z.LZ'!!!\n" +
              summary_text({3, 3, 24, 3, 0, 0}));
    // The lister succeeds: an extension without an archiver stops the run.
    r = s.run({"needle", "X.ZI", "tmp"}, "=\n=\n", 0);
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "\nUnrecognised archive 'X.ZI'\n");
    EXPECT_EQ(r.status, 1);
}

TEST(ArchiveSearch, ReadsTheListingAndSearchesEachMember) {
    StandIns s;
    write_file(s.work + "/T.PAK", "stand-in archive");
    const std::string listing =
        "fv T.PAK  PAK 9 members\n"
        "TITLE.TXT 1 1 stored -\n"          // before the '=' line: header
        "==================\n"
        "TOP.TXT x\n"
        "-SECRET.TXT (encrypted)\n"
        "NOBLANK\n"
        " LEADING.TXT x\n"
        "skip.txt x\n"
        "a/b\\\n"
        "C.TXT x\n"
        "D.FAIL x\n"
        "e\\f\\\n"                          // cut at the first backslash: e\ only
        "G.TXT x\r\n"
        "BAD.TXT 99999 1 stored -\n"        // the header's size disagrees with what came out
        "GOOD.TXT 25 25 stored -\n"
        "==================\n"
        "AFTER.TXT x\n";
    RunResult r = s.run({"-x", "skip", "needle", "*.PAK", "tmp"}, listing, 3);
    EXPECT_EQ(body(r.out),
              "==>ARCHIVE T.PAK\n"
              "--->SEARCHING TOP.TXT\n  the needle of TOP.TXT\n"
              "!!!Cannot process -SECRET.TXT\n"
              "!!!EXCLUDED: SKIP.TXT\n"
              "--->SEARCHING a\\b\\C.TXT\n  the needle of a/b/C.TXT\n"
              "\n!!!pak p  T.PAK a\\b\\D.FAIL>tmp\\delvix2.$$$ FAILED!!!\n"
              "--->SEARCHING e\\G.TXT\n  the needle of e/G.TXT\n"
              "\n!!!pak p  T.PAK e\\BAD.TXT>tmp\\delvix2.$$$ FAILED!!!\n"
              "--->SEARCHING e\\GOOD.TXT\n  the needle of e/GOOD.TXT\n");
    EXPECT_NE(steady(r.out).find(summary_text({1, 4, 97, 4, 1, 2})), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(s.log),
              "[-U][-p][T.PAK][--][TOP.TXT]\n[-U][-p][T.PAK][--][a/b/C.TXT]\n[-U][-p][T.PAK][--][a/b/D.FAIL]\n"
              "[-U][-p][T.PAK][--][e/G.TXT]\n[-U][-p][T.PAK][--][e/BAD.TXT]\n[-U][-p][T.PAK][--][e/GOOD.TXT]\n");
    // Both temporary files are gone at the end.
    EXPECT_TRUE(std::filesystem::is_empty(s.work + "/tmp"));
}

TEST(ArchiveSearch, ListerFailuresAndTheLastLineWithoutLineEnd) {
    StandIns s;
    write_file(s.work + "/T.ZIP", "stand-in archive");
    RunResult r = s.run({"needle", "T.ZIP", "tmp"}, "=\nONE.TXT x\n", 2);
    EXPECT_EQ(body(r.out), "==>ARCHIVE T.ZIP\n\n!!!FV.COM not found or failed on 'T.ZIP'!!!\n");
    EXPECT_NE(steady(r.out).find(summary_text({1, 0, 0, 0, 0, 0})), std::string::npos);
    // A listing's last line is read even without a line end; a listing without any
    // '=' line has no members.
    r = s.run({"needle", "T.ZIP", "tmp"}, "=\nONE.TXT x", 0);
    EXPECT_EQ(body(r.out), "==>ARCHIVE T.ZIP\n--->SEARCHING ONE.TXT\n  the needle of ONE\\.TXT\n");
    r = s.run({"needle", "T.ZIP", "tmp"}, "ONE.TXT x\n", 0);
    EXPECT_EQ(body(r.out), "==>ARCHIVE T.ZIP\n");
    // No fv beside the program at all.
    std::filesystem::remove(s.bin + "/fv");
    r = s.run({"needle", "T.ZIP", "tmp"}, "", 0);
    EXPECT_EQ(body(r.out), "==>ARCHIVE T.ZIP\n\n!!!FV.COM not found or failed on 'T.ZIP'!!!\n");
}

TEST(ArchiveSearch, HostileNamesStayOnePlainArgument) {
    StandIns s;
    const std::string archive = "my arc;$(touch PWNED)`touch PWNED2`|x>y'\"[1]*.arj";
    write_file(s.work + "/-" + archive, "stand-in archive");
    const std::string listing =
        "=\n"
        ";touch${IFS}PWNED3 x\n"
        "$(touch${IFS}PWNED4) x\n"
        "`touch${IFS}PWNED5` x\n"
        ">out|cat x\n"
        "'\"*?[a] x\n"
        "-rf x\n"
        "-dir\\\n"
        "--help x\n"
        "*.* x\n";
    RunResult r = s.run({"needle", "*.ARJ", "tmp"}, listing, 0);
    const std::string a = "./-" + archive;
    EXPECT_EQ(read_file(s.log),
              "[e][-so][-spd][-p][-bso0][-bsp0][" + a + "][--][;touch${IFS}PWNED3]\n"
              "[e][-so][-spd][-p][-bso0][-bsp0][" + a + "][--][$(touch${IFS}PWNED4)]\n"
              "[e][-so][-spd][-p][-bso0][-bsp0][" + a + "][--][`touch${IFS}PWNED5`]\n"
              "[e][-so][-spd][-p][-bso0][-bsp0][" + a + "][--][>out|cat]\n"
              "[e][-so][-spd][-p][-bso0][-bsp0][" + a + "][--]['\"*?[a]]\n"
              "[e][-so][-spd][-p][-bso0][-bsp0][" + a + "][--][-dir/*.*]\n");
    EXPECT_NE(r.out.find("!!!Cannot process -rf\n"), std::string::npos);
    EXPECT_NE(r.out.find("!!!Cannot process --help\n"), std::string::npos);
    for (const char* made : {"PWNED", "PWNED2", "PWNED3", "PWNED4", "PWNED5", "out", "y"}) {
        EXPECT_FALSE(std::filesystem::exists(s.work + "/" + made)) << made;
        EXPECT_FALSE(std::filesystem::exists(s.work + "/tmp/" + made)) << made;
    }
    EXPECT_EQ(r.status, 0);
}

TEST(ArchiveSearch, ControlBytesInNamesAreShownAsQuestionMarks) {
    StandIns s;
    write_file(s.work + "/e\x1b[31mvil.zip", "stand-in archive");
    RunResult r = s.run({"needle", "*.ZIP", "tmp"}, "=\nA\x07" "B.TXT x\n", 0);
    EXPECT_EQ(body(r.out), "==>ARCHIVE e?[31mvil.zip\n--->SEARCHING A?B.TXT\n  the needle of A\\\n");
}

// Archives inside archives (-z), made by the real archivers (tests/fixtures/make-nested.sh),
// searched end to end: the report after the parameters compared byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;

namespace {

// fv run with args in dir; where names the command for a failure.
RunResult run_fv(const std::string& dir, const std::vector<std::string>& args, std::string& where) {
    std::vector<std::string> argv = {FV_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    where.clear();
    for (const std::string& a : args) where += a + " ";
    return run_capture(argv, dir);
}

const std::string ECHO_END = "\n===============================================================\n";

RunResult search_fixture(const std::string& file, const std::vector<std::string>& options,
                         const std::string& expression = "needle") {
    TempDir t;
    std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/nested/" + file, t.path + "/" + file);
    std::vector<std::string> args = {DELVIX_BIN};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(expression);
    args.push_back(file);
    return run_capture(args, t.path);
}

std::string after_echo(const RunResult& r) {
    size_t start = r.out.find(ECHO_END);
    return start == std::string::npos ? "(no echo end)" + r.out : steady(r.out.substr(start + ECHO_END.size()));
}

std::string chain_path(int last) {
    std::string path = "l2.zip";
    for (int i = 3; i <= last; ++i) path += ">l" + std::to_string(i) + ".zip";
    return path;
}

TEST(NestedSearch, ReportsThroughTheLevels) {
    const std::string budget_reason =
        ": not expanded: the archives nested in many.zip decoded more than 16984064 bytes\n";
    std::string bomb_lines, bomb_errors;
    for (int i = 2; i <= 16; ++i) {
        std::string z = "many.zip>z" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".zip";
        bomb_lines += "!!!Cannot process -" + z + "\n";
        bomb_errors += "delvix: bomb.zip: " + z + budget_reason;
    }
    const std::string self_reason = ": not expanded: the same bytes as an archive it is in\n";
    std::string chain_report;
    for (int i = 2; i <= 18; ++i) chain_report += "--->SEARCHING " + chain_path(i) + "\n";
    const std::string deep = "  the needle deep inside\n";
    std::string containers_report = "--->SEARCHING docs.tar\n--->SEARCHING docs.tar>deep.txt\n" + deep +
                                    "--->SEARCHING docs.tar>sub\\mid.txt\n";
    for (const char* c : {"gzip.txt.gz", "bzip2.txt.bz2", "xz.txt.xz", "zstd.txt.zst"}) {
        const std::string file = "deep-" + std::string(c);
        containers_report += "--->SEARCHING " + file + "\n--->SEARCHING " + file + ">" +
                             file.substr(0, file.rfind('.')) + "\n" + deep;
    }
    for (const char* c : {"docs.cpio", "docs.iso", "docs.7z"})
        containers_report += "--->SEARCHING " + std::string(c) + "\n--->SEARCHING " + c + ">deep.txt\n" + deep;
    containers_report +=
        "--->SEARCHING pack.tar.gz\n--->SEARCHING pack.tar.gz>inner.arj\n--->SEARCHING pack.tar.gz>inner.arj>deep.lzh\n"
        "--->SEARCHING pack.tar.gz>inner.arj>deep.lzh>deep.txt\n" +
        deep + "--->SEARCHING pack.tar.gz>inner.arj>mid.txt\n";
    struct Case {
        const char* file;
        const char* depth;
        std::string report;  // what follows the ==>ARCHIVE line
        Counts counts;
        std::string errors;  // the error stream after the banner
    } cases[] = {
        {"zip-arj-lzh.zip", "3",
         "--->SEARCHING top.txt\n  A needle at the top.\n"
         "--->SEARCHING inner.arj\n"
         "--->SEARCHING inner.arj>deep.lzh\n"
         "--->SEARCHING inner.arj>deep.lzh>deep.txt\n  the needle deep inside\n"
         "--->SEARCHING inner.arj>mid.txt\n",
         {3, 3, 121, 2, 0, 0}, ""},
        // One level: the LZH inside the ARJ is searched as the bytes it is.
        {"zip-arj-lzh.zip", "1",
         "--->SEARCHING top.txt\n  A needle at the top.\n"
         "--->SEARCHING inner.arj\n"
         "--->SEARCHING inner.arj>deep.lzh\n"
         "--->SEARCHING inner.arj>mid.txt\n",
         {2, 3, 37 + 83 + 42, 1, 0, 0}, ""},
        {"lzh-zip.lzh", "2",
         "--->SEARCHING seven.zip\n--->SEARCHING seven.zip>deep.txt\n  the needle deep inside\n"
         "--->SEARCHING top.txt\n  A needle at the top.\n",
         {2, 2, 81, 2, 0, 0}, ""},
        {"arj-arc.arj", "1",
         "--->SEARCHING old.arc\n--->SEARCHING old.arc>deep.txt\n  the needle deep inside\n",
         {2, 1, 43, 1, 0, 0}, ""},
        // A damaged member and a cut listing inside; everything intact around them is searched.
        {"damaged.zip", "2",
         "--->SEARCHING bad.zip\n"
         "\n!!!pkunzip -c  damaged.zip bad.zip>deep.txt>delvix2.$$$ FAILED!!!\n"
         "--->SEARCHING bad.zip>mid.txt\n"
         "--->SEARCHING cut.arj\n"
         "--->SEARCHING cut.arj>deep.lzh\n"
         "--->SEARCHING cut.arj>deep.lzh>deep.txt\n  the needle deep inside\n"
         "\n!!!pkunzip -c  damaged.zip cut.arj>mid.txt>delvix2.$$$ FAILED!!!\n"
         "\n!!!FV.COM listing of 'damaged.zip>cut.arj' cut short by damage!!!\n"
         "--->SEARCHING top.txt\n  A needle at the top.\n",
         {4, 3, 121, 2, 0, 3},
         "delvix: damaged.zip: bad.zip>deep.txt: CRC B1EEFB44, header says 976A8D50\n"
         "fv: damaged.zip>cut.arj: listing incomplete: member data cut short\n"
         "delvix: damaged.zip: cut.arj>mid.txt: archive ends inside the member\n"},
        // Each container around a text, and a .tar.gz around the three levels of the first case.
        {"containers.zip", "3", containers_report, {12, 11, 467, 9, 0, 0}, ""},
        {"cut-tar.zip", "1",
         "--->SEARCHING cut.tar\n--->SEARCHING cut.tar>deep.txt\n  the needle deep inside\n"
         "\n!!!pkunzip -c  cut-tar.zip cut.tar>sub\\long.txt>delvix2.$$$ FAILED!!!\n"
         "\n!!!FV.COM listing of 'cut-tar.zip>cut.tar' cut short by damage!!!\n"
         "--->SEARCHING top.txt\n  A needle at the top.\n",
         {2, 2, 81, 2, 0, 2},
         "delvix: cut-tar.zip: cut.tar>sub\\long.txt: Truncated tar archive\n"
         "fv: cut-tar.zip>cut.tar: Truncated input file (needed 2560 bytes, only 0 available)\n"},
        // Self-extracting programs as members: each searched as the archive behind its code,
        // the program without one as bytes.
        {"sfx-inside.zip", "3",
         "--->SEARCHING plain.exe\n  needle in a program\n"
         "--->SEARCHING sfx-arj.exe\n--->SEARCHING sfx-arj.exe>top.txt\n  A needle at the top.\n"
         "--->SEARCHING sfx-arj.exe>deep.txt\n" + deep +
             "--->SEARCHING sfx-lzh.com\n--->SEARCHING sfx-lzh.com>top.txt\n  A needle at the top.\n"
             "--->SEARCHING sfx-lzh.com>deep.txt\n" + deep +
             "--->SEARCHING sfx-zip.exe\n--->SEARCHING sfx-zip.exe>top.txt\n  A needle at the top.\n"
             "--->SEARCHING sfx-zip.exe>inner.arj\n--->SEARCHING sfx-zip.exe>inner.arj>deep.lzh\n"
             "--->SEARCHING sfx-zip.exe>inner.arj>deep.lzh>deep.txt\n" + deep +
             "--->SEARCHING sfx-zip.exe>inner.arj>mid.txt\n",
         {6, 8, 3333, 7, 0, 0}, ""},
        // A ZIP whose member decodes to the ZIP itself is not opened again, at any level.
        {"quine.zip", "16", "--->SEARCHING quine.zip\n!!!Cannot process -quine.zip>quine.zip\n", {2, 0, 0, 0, 0, 0},
         "delvix: quine.zip: quine.zip>quine.zip" + self_reason},
        {"quine-inside.zip", "16",
         "--->SEARCHING quine.zip\n!!!Cannot process -quine.zip>quine.zip\n--->SEARCHING top.txt\n  A needle at the top.\n",
         {2, 1, 38, 1, 0, 0}, "delvix: quine-inside.zip: quine.zip>quine.zip" + self_reason},
        // Never deeper than 16 levels: the 17th ZIP inside is searched as bytes.
        {"chain.zip", "16", chain_report, {17, 1, 147, 0, 0, 0}, ""},
        // 16 ZIPs of 100 MB of zeros: the first runs into the bound, the rest are not opened.
        {"bomb.zip", "16",
         "--->SEARCHING many.zip\n--->SEARCHING many.zip>top.txt\n  A needle at the top.\n"
         "--->SEARCHING many.zip>z01.zip\n!!!Cannot process -many.zip>z01.zip>zeros.dat\n" +
             bomb_lines,
         {3, 1, 38, 1, 0, 0}, "delvix: bomb.zip: many.zip>z01.zip>zeros.dat" + budget_reason + bomb_errors},
    };
    for (const Case& c : cases) {
        RunResult r = search_fixture(c.file, {"-z", c.depth});
        const std::string where = std::string(c.file) + " -z " + c.depth;
        EXPECT_EQ(r.out.substr(0, r.out.find("EXPRESSION")),
                  "DELVIX10 SEARCH PARAMETERS\nOPTIONS:\n\t -z " + std::string(c.depth) + "\n")
            << where;
        EXPECT_TRUE(same_text("==>ARCHIVE " + std::string(c.file) + "\n" + c.report + summary_text(c.counts),
                              after_echo(r)))
            << where;
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.errors) << where;
        EXPECT_EQ(r.status, 0) << where;
    }
}

// Without -z, or with 0, an archive inside is searched as bytes: the report is the one
// without the option, byte for byte.
TEST(NestedSearch, DepthZeroIsTheDefault) {
    for (const char* file : {"zip-arj-lzh.zip", "damaged.zip", "bomb.zip"}) {
        RunResult plain = search_fixture(file, {});
        RunResult zero = search_fixture(file, {"-Z", "0"});
        EXPECT_EQ(steady(plain.out), steady(zero.out)) << file;
        EXPECT_EQ(plain.err, zero.err) << file;
        EXPECT_EQ(after_echo(plain).find("zip>"), std::string::npos) << file;
    }
}

TEST(NestedSearch, DepthMustBeAWholeNumberUpTo16) {
    for (const char* value : {"17", "-1", "x", "1.5", "", "100", "+3"}) {
        RunResult r = search_fixture("chain.zip", {"-z", value});
        EXPECT_EQ(r.out, "") << value;
        EXPECT_NE(r.err.find("\aERROR: Invalid depth '" + std::string(value) +
                             "' for option -z\nGive a whole number from 0 to 16\nUsage"),
                  std::string::npos)
            << value << r.err;
        EXPECT_EQ(r.status, 1) << value;
    }
}

// Self-extracting programs are searched as the archive behind their code with -z, and as
// files without it; a program with no archive is a file either way.
TEST(NestedSearch, SelfExtractingPrograms) {
    TempDir t;
    for (const char* file : {"plain.exe", "sfx-arj.exe", "sfx-lzh.com", "sfx-zip.exe"})
        std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/nested/" + file, t.path + "/" + file);
    const std::string two = "--->SEARCHING top.txt\n  A needle at the top.\n--->SEARCHING deep.txt\n  the needle deep inside\n";
    RunResult r = run_capture({DELVIX_BIN, "-z", "2", "needle", "*.*"}, t.path);
    const std::string plain = "->SEARCHING plain.exe\n  needle in a program\n";
    EXPECT_TRUE(same_text(plain + "==>ARCHIVE sfx-arj.exe\n" + two + "==>ARCHIVE sfx-lzh.com\n" + two +
                              "==>ARCHIVE sfx-zip.exe\n--->SEARCHING top.txt\n  A needle at the top.\n"
                              "--->SEARCHING inner.arj\n--->SEARCHING inner.arj>deep.lzh\n"
                              "--->SEARCHING inner.arj>deep.lzh>deep.txt\n  the needle deep inside\n"
                              "--->SEARCHING inner.arj>mid.txt\n" + summary_text({5, 8, 3333, 7, 0, 0}),
                          after_echo(r)));
    RunResult without = run_capture({DELVIX_BIN, "needle", "*.*"}, t.path);
    EXPECT_EQ(after_echo(without).find("==>ARCHIVE"), std::string::npos);
}

// With -z the walk opens containers by their content, whatever their names; other files
// are searched as text as ever.
TEST(NestedSearch, ContainersFoundByTheWalk) {
    TempDir t;
    ASSERT_EQ(run_capture({"unzip", "-q", std::string(TESTS_DIR) + "/fixtures/nested/containers.zip", "docs.tar",
                           "deep-xz.txt.xz", "docs.iso", "docs.7z", "pack.tar.gz"},
                          t.path)
                  .status,
              0);
    std::filesystem::rename(t.path + "/docs.tar", t.path + "/docs.dat");  // no container's name
    write_file(t.path + "/plain.txt", "needle plain\n");
    const std::string deep = "--->SEARCHING deep.txt\n  the needle deep inside\n";
    RunResult r = run_capture({DELVIX_BIN, "-z", "2", "needle", "*.*"}, t.path);
    EXPECT_TRUE(same_text("==>ARCHIVE deep-xz.txt.xz\n--->SEARCHING deep-xz.txt\n  the needle deep inside\n"
                          "==>ARCHIVE docs.7z\n" + deep + "==>ARCHIVE docs.dat\n" + deep +
                              "--->SEARCHING sub\\mid.txt\n==>ARCHIVE docs.iso\n" + deep +
                              "==>ARCHIVE pack.tar.gz\n--->SEARCHING inner.arj\n--->SEARCHING inner.arj>deep.lzh\n"
                              "--->SEARCHING inner.arj>deep.lzh>deep.txt\n  the needle deep inside\n"
                              "--->SEARCHING inner.arj>mid.txt\n->SEARCHING plain.txt\n  needle plain\n" +
                              summary_text({7, 8, 309, 6, 0, 0}),
                          after_echo(r)));
    EXPECT_EQ(r.status, 0);
}

// A cabinet (MSZIP, made by gcab) is a container like the others, to delvix and to fv; one
// cut inside its header says so and ends its listing.
TEST(NestedSearch, CabinetsAreContainersToo) {
    TempDir t;
    const std::string cab = read_file(std::string(TESTS_DIR) + "/fixtures/nested/docs.cab");
    write_file(t.path + "/docs.cab", cab);
    write_file(t.path + "/cut.cab", cab.substr(0, 200));
    RunResult r = run_capture({DELVIX_BIN, "-z", "3", "needle", "*.*"}, t.path);
    const std::string out = after_echo(r);
    EXPECT_NE(out.find("==>ARCHIVE docs.cab\n--->SEARCHING deep.txt\n  the needle deep inside\n"), std::string::npos) << out;
    EXPECT_NE(out.find("--->SEARCHING inner.arj>deep.lzh>deep.txt\n  the needle deep inside\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n!!!FV.COM listing of 'cut.cab' cut short by damage!!!\n"), std::string::npos) << out;
    EXPECT_NE(r.err.find("cut.cab"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Truncated CAB header"), std::string::npos) << r.err;
    std::string where;
    RunResult fv = run_fv(t.path, {"-t", "-z", "3", "docs.cab"}, where);
    EXPECT_EQ(fv.out, "OK     deep.txt\nOK     inner.arj\nOK     inner.arj>deep.lzh\nOK     inner.arj>deep.lzh>deep.txt\n"
                      "OK     inner.arj>mid.txt\n");
    EXPECT_EQ(fv.status, 0);
}

// Every fixture at once, nested and bombs among them: the report on one processor is the
// report on all, byte for byte.
TEST(NestedSearch, OneProcessorAndAllGiveOneReport) {
    TempDir t;
    for (const auto& f : std::filesystem::directory_iterator(std::string(TESTS_DIR) + "/fixtures/nested"))
        std::filesystem::copy_file(f.path(), t.path + "/" + f.path().filename().string());
    for (int i = 0; i < 6; ++i)  // enough members that every processor has work
        std::filesystem::copy_file(t.path + "/zip-arj-lzh.zip", t.path + "/copy" + std::to_string(i) + ".zip");
    RunResult all = run_capture({DELVIX_BIN, "-z", "4", "needle", "*.*"}, t.path);
    RunResult one = run_capture({"taskset", "-c", first_usable_cpu(), DELVIX_BIN, "-z", "4", "needle", "*.*"}, t.path);
    EXPECT_TRUE(same_text(steady(one.out), steady(all.out)));
    EXPECT_EQ(one.err, all.err);
    size_t deepest = 0;
    for (size_t at = 0; (at = all.out.find("inner.arj>deep.lzh>deep.txt\n", at)) != std::string::npos; ++at) ++deepest;
    // The copies, the original, the SFX, the SFX inside sfx-inside.zip, the .tar.gz in
    // containers.zip and the cabinet.
    EXPECT_EQ(deepest, 6u + 5u);
    RunResult json_all = run_capture({DELVIX_BIN, "-z", "4", "-f", "json", "needle", "*.*"}, t.path);
    RunResult json_one =
        run_capture({"taskset", "-c", first_usable_cpu(), DELVIX_BIN, "-z", "4", "-f", "json", "needle", "*.*"}, t.path);
    EXPECT_TRUE(same_text(json_one.out, json_all.out));
    EXPECT_EQ(json_one.err, json_all.err);
}

// The grep and JSON forms name a nested member by its path through the levels where they
// name a member, in their lines and on the error stream; their statuses count what failed
// inside.
TEST(NestedSearch, LineFormsNameTheLevels) {
    const std::string damaged_grep = "damaged.zip{cut.arj>deep.lzh>deep.txt}:the needle deep inside\n"
                                     "damaged.zip{top.txt}:A needle at the top.\n";
    const std::string damaged_errors = "delvix: damaged.zip{bad.zip>deep.txt}: CRC B1EEFB44, header says 976A8D50\n"
                                       "delvix: damaged.zip{cut.arj}: listing incomplete: member data cut short\n"
                                       "delvix: damaged.zip{cut.arj>mid.txt}: archive ends inside the member\n";
    const std::string damaged_json =
        R"({"type":"failed","path":"damaged.zip","member":"bad.zip>deep.txt","reason":"CRC B1EEFB44, header says 976A8D50"})"
        "\n"
        R"({"type":"failed","path":"damaged.zip","member":"cut.arj","reason":"listing incomplete: member data cut short"})"
        "\n"
        R"({"type":"match","path":"damaged.zip","member":"cut.arj>deep.lzh>deep.txt","text":"the needle deep inside"})"
        "\n"
        R"({"type":"failed","path":"damaged.zip","member":"cut.arj>mid.txt","reason":"archive ends inside the member"})"
        "\n"
        R"({"type":"match","path":"damaged.zip","member":"top.txt","text":"A needle at the top."})"
        "\n"
        R"({"type":"summary","archives_searched":4,"files_searched":3,"characters_searched":121,)"
        R"("expressions_found":2,"files_excluded":0,"failed_files":3})"
        "\n";
    const std::string budget = ": not expanded: the archives nested in many.zip decoded more than 16984064 bytes\n";
    std::string bomb_errors = "delvix: bomb.zip{many.zip>z01.zip>zeros.dat}" + budget;
    for (int i = 2; i <= 16; ++i)
        bomb_errors += "delvix: bomb.zip{many.zip>z" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".zip}" + budget;
    struct Case {
        const char* file;
        const char* depth;
        const char* form;
        std::string out, err;
        int status;
    } cases[] = {
        {"zip-arj-lzh.zip", "3", "grep",
         "zip-arj-lzh.zip{top.txt}:A needle at the top.\n"
         "zip-arj-lzh.zip{inner.arj>deep.lzh>deep.txt}:the needle deep inside\n",
         "", 0},
        {"damaged.zip", "2", "grep", damaged_grep, damaged_errors, 2},
        {"damaged.zip", "2", "json", damaged_json, "", 2},
        // A container's damage is known once it has been read: after its files.
        {"cut-tar.zip", "1", "grep",
         "cut-tar.zip{cut.tar>deep.txt}:the needle deep inside\ncut-tar.zip{top.txt}:A needle at the top.\n",
         "delvix: cut-tar.zip{cut.tar>sub\\long.txt}: Truncated tar archive\n"
         "delvix: cut-tar.zip{cut.tar}: Truncated input file (needed 2560 bytes, only 0 available)\n",
         2},
        // What is not expanded could not be searched: status 2.
        {"bomb.zip", "16", "grep", "bomb.zip{many.zip>top.txt}:A needle at the top.\n", bomb_errors, 2},
        {"sfx-inside.zip", "1", "grep",
         "sfx-inside.zip{plain.exe}:needle in a program\n"
         "sfx-inside.zip{sfx-arj.exe>top.txt}:A needle at the top.\nsfx-inside.zip{sfx-arj.exe>deep.txt}:the needle deep inside\n"
         "sfx-inside.zip{sfx-lzh.com>top.txt}:A needle at the top.\nsfx-inside.zip{sfx-lzh.com>deep.txt}:the needle deep inside\n"
         "sfx-inside.zip{sfx-zip.exe>top.txt}:A needle at the top.\n",
         "", 0},
    };
    for (const Case& c : cases) {
        RunResult r = search_fixture(c.file, {"-z", c.depth, "-f", c.form});
        const std::string where = std::string(c.file) + " -f " + c.form;
        EXPECT_TRUE(same_text(c.out, r.out)) << where;
        EXPECT_EQ(r.err, c.err) << where;
        EXPECT_EQ(r.status, c.status) << where;
    }
    // Containers the walk finds, in the grep form.
    TempDir t;
    ASSERT_EQ(run_capture({"unzip", "-q", std::string(TESTS_DIR) + "/fixtures/nested/containers.zip", "docs.7z",
                           "pack.tar.gz"},
                          t.path)
                  .status,
              0);
    RunResult r = run_capture({DELVIX_BIN, "-z", "3", "-f", "grep", "needle", "*.*"}, t.path);
    EXPECT_EQ(r.out, "docs.7z{deep.txt}:the needle deep inside\n"
                     "pack.tar.gz{inner.arj>deep.lzh>deep.txt}:the needle deep inside\n");
    EXPECT_EQ(r.status, 0);
}

// Archives whose directories name one block of data many times, inside another: each such
// entry fails undecoded, as at the top, and the members around them are searched.
TEST(NestedSearch, OverlappingMembersInsideFailUndecoded) {
    std::string report = "--->SEARCHING overlap.zip\n--->SEARCHING overlap.zip>shared.txt\n", errors;
    for (const char* inner : {"overlap.zip", "overlap.zoo"}) {
        if (std::string(inner) == "overlap.zoo") report += "--->SEARCHING overlap.zoo\n--->SEARCHING overlap.zoo>shared.txt\n";
        for (int i = 0; i < 40; ++i) {
            const std::string copy = std::string(inner) + ">copy" + (i < 10 ? "0" : "") + std::to_string(i) + ".txt";
            report += "\n!!!pkunzip -c  overlap-inside.zip " + copy + ">delvix2.$$$ FAILED!!!\n";
            errors += "delvix: overlap-inside.zip: " + copy + ": overlaps another member\n";
        }
        report += "--->SEARCHING " + std::string(inner) + ">own.txt\n  own line: the needle in a member of its own\n";
    }
    report += "--->SEARCHING top.txt\n";
    RunResult r = search_fixture("overlap-inside.zip", {"-z", "1"}, "own line");
    EXPECT_TRUE(same_text("==>ARCHIVE overlap-inside.zip\n" + report + summary_text({3, 5, 47112, 2, 0, 80}),
                          after_echo(r)));
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), errors);
}

// fv -z lists each nested archive under its path through the levels, never deeper than asked.
TEST(NestedSearch, FvListsTheLevels) {
    TempDir t;
    const std::string file = "zip-arj-lzh.zip";
    std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/nested/" + file, t.path + "/" + file);
    const std::string rule = "=====================================================================\n";
    const std::string head = "Name                 Size       Packed     Method    CRC\n" + rule;
    const std::string top = "fv zip-arj-lzh.zip  ZIP 2 members\n" + head +
                            "top.txt              37         37         stored    36406DF4\n"
                            "inner.arj            312        230        deflate   90C96829\n" + rule;
    const std::string arj = "\nfv zip-arj-lzh.zip>inner.arj  ARJ 2 members\n" + head +
                            "deep.lzh             83         83         stored    8A21C1AE\n"
                            "mid.txt              39         39         stored    94D0E95B\n" + rule;
    const std::string lzh = "\nfv zip-arj-lzh.zip>inner.arj>deep.lzh  LZH 1 member\n" + head +
                            "deep.txt             42         40         lh5       F784\n" + rule;
    struct Case {
        const char* depth;
        std::string out;
        int status;
    } cases[] = {{"0", top, 0}, {"1", top + arj, 0}, {"16", top + arj + lzh, 0}, {"17", "", 1}, {"x", "", 1}};
    for (const Case& c : cases) {
        RunResult r = run_capture({FV_BIN, "-z", c.depth, file}, t.path);
        EXPECT_TRUE(same_text(c.out, r.out)) << c.depth;
        EXPECT_EQ(r.status, c.status) << c.depth;
    }
    // fv -p takes such a path, through every level.
    struct Print {
        const char* member;
        std::string out;
        int status;
    } prints[] = {
        {"inner.arj>deep.lzh>deep.txt", "The deepest level.\nthe needle deep inside\n", 0},
        {"inner.arj/mid.txt", "", 1},
        {"inner.arj>nothing.txt", "", 1},
        {"top.txt>a.txt", "", 1},  // top.txt is no archive
    };
    for (const Print& p : prints) {
        RunResult r = run_capture({FV_BIN, "-p", file, p.member}, t.path);
        EXPECT_EQ(r.out, p.out) << p.member;
        EXPECT_EQ(r.status, p.status) << p.member;
    }
}

// fv -t tests every member at every level down to -z's depth, or the members named by their
// paths through the levels; a failed member anywhere is a failed member.
TEST(NestedSearch, FvTestsTheLevels) {
    TempDir t;
    for (const char* file : {"zip-arj-lzh.zip", "damaged.zip", "bomb.zip", "sfx-inside.zip", "quine.zip"})
        std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/nested/" + file, t.path + "/" + file);
    const std::string three = "OK     top.txt\nOK     inner.arj\nOK     inner.arj>deep.lzh\n"
                              "OK     inner.arj>deep.lzh>deep.txt\nOK     inner.arj>mid.txt\n";
    const std::string budget = ": not expanded: the archives nested in many.zip decoded more than 16984064 bytes\n";
    std::string bomb = "OK     many.zip\nOK     many.zip>top.txt\nOK     many.zip>z01.zip\n"
                       "FAILED many.zip>z01.zip>zeros.dat" + budget;
    for (int i = 2; i <= 16; ++i)
        bomb += "FAILED many.zip>z" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".zip" + budget;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"-t", "zip-arj-lzh.zip"}, "OK     top.txt\nOK     inner.arj\n", 0},
        {{"-t", "-z", "0", "zip-arj-lzh.zip"}, "OK     top.txt\nOK     inner.arj\n", 0},
        {{"-t", "-z", "1", "zip-arj-lzh.zip"},
         "OK     top.txt\nOK     inner.arj\nOK     inner.arj>deep.lzh\nOK     inner.arj>mid.txt\n", 0},
        {{"-t", "-z", "16", "zip-arj-lzh.zip"}, three, 0},
        {{"-t", "-z", "2", "damaged.zip"},
         "OK     bad.zip\nFAILED bad.zip>deep.txt: CRC B1EEFB44, header says 976A8D50\nOK     bad.zip>mid.txt\n"
         "OK     cut.arj\nOK     cut.arj>deep.lzh\nOK     cut.arj>deep.lzh>deep.txt\n"
         "FAILED cut.arj>mid.txt: archive ends inside the member\nFAILED cut.arj (archive): member data cut short\n"
         "OK     top.txt\n",
         2},
        // What the bound stops is not damaged, but not checked either: as a member that
        // cannot be decoded here.
        {{"-t", "-z", "16", "bomb.zip"}, bomb, 4},
        {{"-t", "-z", "1", "sfx-inside.zip", "sfx-zip.exe"},
         "OK     sfx-zip.exe\nOK     sfx-zip.exe>top.txt\nOK     sfx-zip.exe>inner.arj\n", 0},
        // Members named through the levels, the depth counted from each.
        {{"-t", "damaged.zip", "cut.arj>deep.lzh>deep.txt", "bad.zip\\mid.txt"}, "OK     cut.arj>deep.lzh>deep.txt\n", 1},
        {{"-t", "damaged.zip", "cut.arj>deep.lzh>deep.txt", "bad.zip>deep.txt"},
         "OK     cut.arj>deep.lzh>deep.txt\nFAILED bad.zip>deep.txt: CRC B1EEFB44, header says 976A8D50\n", 2},
        {{"-t", "-z", "1", "damaged.zip", "cut.arj"},
         "OK     cut.arj\nOK     cut.arj>deep.lzh\nFAILED cut.arj>mid.txt: archive ends inside the member\n"
         "FAILED cut.arj (archive): member data cut short\n",
         2},
        {{"-t", "-z", "2", "quine.zip"}, "OK     quine.zip\nOK     quine.zip>quine.zip\nOK     quine.zip>quine.zip>quine.zip\n", 0},
        {{"-t", "zip-arj-lzh.zip", "top.txt>a.txt"}, "", 1},
        {{"-t", "-z", "17", "zip-arj-lzh.zip"}, "", 1},
        {{"-t", "-z", "1"}, "", 1},
    };
    for (const Case& c : cases) {
        std::string where;
        RunResult r = run_fv(t.path, c.args, where);
        EXPECT_TRUE(same_text(c.out, r.out)) << where;
        EXPECT_EQ(r.status, c.status) << where;
    }
}

// fv's three nested paths reach the containers too (tar, cpio, ISO 9660, 7z and the
// compressions), inside an archive and as the file given to fv.
TEST(NestedSearch, FvReachesContainers) {
    TempDir t;
    for (const char* file : {"containers.zip", "cut-tar.zip"})
        std::filesystem::copy_file(std::string(TESTS_DIR) + "/fixtures/nested/" + file, t.path + "/" + file);
    ASSERT_EQ(run_capture({"unzip", "-q", "containers.zip", "pack.tar.gz", "docs.7z"}, t.path).status, 0);
    write_file(t.path + "/cut.tar.gz", read_file(t.path + "/pack.tar.gz").substr(0, 200));
    const std::string rule = "=====================================================================\n";
    const std::string head = "Name                 Size       Packed     Method    CRC\n" + rule;
    const auto container = [&](const std::string& path, const std::string& lines) {
        return "fv " + path + "  container\nName                 Size\n" + rule + lines + rule;
    };
    const auto arj = [&](const std::string& path) {
        return "\nfv " + path + ">inner.arj  ARJ 2 members\n" + head +
               "deep.lzh             83         83         stored    8A21C1AE\n"
               "mid.txt              39         39         stored    94D0E95B\n" + rule;
    };
    const std::string lzh = "\nfv pack.tar.gz>inner.arj>deep.lzh  LZH 1 member\n" + head +
                            "deep.txt             42         40         lh5       F784\n" + rule;
    const std::string pack = container("pack.tar.gz", "inner.arj            312\n");
    const std::string cut_zip = "fv cut-tar.zip  ZIP 2 members\n" + head +
                                "cut.tar              2048       143        deflate   2C29945D\n"
                                "top.txt              37         37         stored    36406DF4\n" + rule;
    std::string every_test;
    for (const std::string c : {"docs.tar", "deep-gzip.txt.gz", "deep-bzip2.txt.bz2", "deep-xz.txt.xz",
                                "deep-zstd.txt.zst", "docs.cpio", "docs.iso", "docs.7z", "pack.tar.gz"}) {
        every_test += "OK     " + c + "\n";
        if (c == "docs.tar") every_test += "OK     docs.tar>deep.txt\nOK     docs.tar>sub/mid.txt\n";
        else if (c.rfind("deep-", 0) == 0) every_test += "OK     " + c + ">" + c.substr(0, c.rfind('.')) + "\n";
        else if (c != "pack.tar.gz") every_test += "OK     " + c + ">deep.txt\n";
    }
    every_test += "OK     pack.tar.gz>inner.arj\nOK     pack.tar.gz>inner.arj>deep.lzh\n"
                  "OK     pack.tar.gz>inner.arj>deep.lzh>deep.txt\nOK     pack.tar.gz>inner.arj>mid.txt\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err;
    } cases[] = {
        // The file given to fv: without -z no archive, as before.
        {{"-z", "3", "pack.tar.gz"}, pack + arj("pack.tar.gz") + lzh, 0, ""},
        {{"-z", "1", "pack.tar.gz"}, pack + arj("pack.tar.gz"), 0, ""},
        {{"-z", "0", "pack.tar.gz"}, "", 1, "fv: pack.tar.gz: not a ZIP, ARC, PAK, LZH, ZOO or ARJ archive\n"},
        {{"-t", "pack.tar.gz"}, "", 1, "fv: pack.tar.gz: not a ZIP, ARC, PAK, LZH, ZOO or ARJ archive\n"},
        {{"-z", "1", "cut.tar.gz"}, container("cut.tar.gz", ""), 3, "fv: cut.tar.gz: truncated gzip input\n"},
        {{"-z", "1", "cut-tar.zip"},
         cut_zip + "\n" + container("cut-tar.zip>cut.tar", "deep.txt             42\nsub/long.txt         3000\n"), 3,
         "fv: cut-tar.zip>cut.tar: Truncated input file (needed 3072 bytes, only 512 available)\n"},
        {{"-t", "-z", "3", "containers.zip"}, every_test, 0, ""},
        // A 7z is read from memory, at the top as inside.
        {{"-t", "-z", "1", "docs.7z"}, "OK     deep.txt\n", 0, ""},
        {{"-t", "-z", "1", "cut-tar.zip"},
         "OK     cut.tar\nOK     cut.tar>deep.txt\nFAILED cut.tar>sub/long.txt: Truncated tar archive\n"
         "FAILED cut.tar (archive): Truncated input file (needed 2560 bytes, only 0 available)\nOK     top.txt\n",
         2, ""},
        {{"-t", "-z", "1", "pack.tar.gz", "inner.arj>mid.txt", "inner.arj"},
         "OK     inner.arj>mid.txt\nOK     inner.arj\nOK     inner.arj>deep.lzh\nOK     inner.arj>mid.txt\n", 0, ""},
        {{"-p", "containers.zip", "pack.tar.gz>inner.arj>deep.lzh>deep.txt"},
         "The deepest level.\nthe needle deep inside\n", 0, ""},
        {{"-p", "containers.zip", "docs.7z>deep.txt"}, "The deepest level.\nthe needle deep inside\n", 0, ""},
        {{"-p", "containers.zip", "docs.tar>sub\\mid.txt"}, "The second level.\nnothing to find here\n", 0, ""},
        {{"-p", "pack.tar.gz", "inner.arj>mid.txt"}, "The second level.\nnothing to find here\n", 0, ""},
        {{"-p", "containers.zip", "docs.tar>none.txt"}, "", 1, "fv: containers.zip: docs.tar>none.txt: no such member\n"},
        {{"-p", "cut-tar.zip", "cut.tar>sub/long.txt"}, "", 2,
         "fv: cut-tar.zip: cut.tar>sub/long.txt: Truncated tar archive\n"},
    };
    for (const Case& c : cases) {
        std::string where;
        RunResult r = run_fv(t.path, c.args, where);
        EXPECT_TRUE(same_text(c.out, r.out)) << where;
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_EQ(r.err, c.err) << where;
    }
    // Inside an archive, every container is listed one level down, its files by the names it gives.
    RunResult r = run_capture({FV_BIN, "-z", "1", "containers.zip"}, t.path);
    EXPECT_EQ(r.status, 0);
    for (const auto& [path, lines] : std::vector<std::pair<std::string, std::string>>{
             {"docs.tar", "deep.txt             42\nsub/mid.txt          39\n"},
             // At the depth a compression's file is not decoded: its size is not known.
             {"deep-xz.txt.xz", "deep-xz.txt          -\n"},
             {"docs.cpio", "deep.txt             42\n"},
             {"docs.iso", "deep.txt             42\n"},
             {"docs.7z", "deep.txt             42\n"},
             {"pack.tar.gz", "inner.arj            312\n"}})
        EXPECT_NE(r.out.find("\n\n" + container("containers.zip>" + path, lines)), std::string::npos) << path;
    EXPECT_EQ(r.out.find(">inner.arj  ARJ"), std::string::npos);
}

// More found lines in a nested member than a unit holds: they are printed from a second
// reading, in their place, once each.
TEST(NestedSearch, ManyFoundLinesInsideAnInnerArchive) {
    TempDir t;
    std::string text, expected_lines;  // the summary counts n + 1 characters for a member of n bytes
    for (int i = 0; i < 40000; ++i) {
        std::string line = "needle number " + std::to_string(i) + " of the big member";
        text += line + "\n";
        expected_lines += "  " + line + "\n";
    }
    write_file(t.path + "/big.txt", text);
    write_file(t.path + "/after.txt", "needle after\n");
    ASSERT_EQ(run_capture({"zip", "-q", "inner.zip", "big.txt"}, t.path).status, 0);
    ASSERT_EQ(run_capture({"zip", "-q", "outer.zip", "inner.zip", "after.txt"}, t.path).status, 0);
    RunResult r = run_capture({DELVIX_BIN, "-z", "1", "needle", "outer.zip"}, t.path);
    EXPECT_TRUE(same_text("==>ARCHIVE outer.zip\n--->SEARCHING inner.zip\n--->SEARCHING inner.zip>big.txt\n" +
                              expected_lines + "--->SEARCHING after.txt\n  needle after\n" +
                              summary_text({2, 2, static_cast<unsigned>(text.size() + 1 + 13 + 1), 40001, 0, 0}),
                          after_echo(r)));
    EXPECT_EQ(r.status, 0);
}

}  // namespace

// The real delvix binary run in a temporary directory; standard output, the error
// stream and the exit status compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

using namespace test_support;

namespace {

const std::string BANNER = "DELVIX10 - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives\n";

const std::string USAGE =
    "\nUsage:"
    "\n\tdelvix [options] \"regexp\" filepattern[+] tempdir"
    "\nOPTIONS:"
    "\n@filename read options from file - MUST BE FIRST OPTION"
    "\n-o outfil copies the results to outfil as well as screen"
    "\n   AVOID SEARCHING outfil you will get into a loop"
    "\n-x regexp excludes files matching regexp"
    "\n          e.g. -x \"*\\.exe\" excludes files ending in .exe"
    "\n-i regexp only includes files matching regexp"
    "\n          e.g. -i \"*\\.txt\" only includes files ending in .txt"
    "\n"
    "\nREGULAR EXPRESSIONS: "
    "\n\\    treat next char as literal"
    "\n.     match any single character"
    "\n*     match 0 or more characters"
    "\n|     preceeding expression OR following"
    "\n&     preceeding expression AND following"
    "\n"
    "\nThe optional + on the end of filepattern will cause delvix to"
    "\nsearch subdirectories too"
    "\nREGULAR EXPRESSIONS MUST BE ENCLOSED BY QUOTES";

const std::string SEPARATOR = "\n===============================================================\n";

std::string error_text(const std::string& message) { return BANNER + "\aERROR: " + message + USAGE; }

RunResult delvix(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), DELVIX_BIN);
    return run_capture(args, dir);
}

}  // namespace

TEST(RunControl, OptionFileWithAllThreeOptionsAndCopyFile) {
    TempDir t;
    write_file(t.path + "/a.txt", "first line\nthe needle here\n");   // 27 bytes
    write_file(t.path + "/b.txt", "no match\n");                      // excluded by -x
    write_file(t.path + "/c.doc", "needle\n");                        // not in the include list
    // CR LF and a last line without a newline, both in DOS text mode.
    write_file(t.path + "/opts", "-i \"*.TXT\"\r\n-i txt  -x B.\t-o\r\nout.lst\r\n\"NEEDLE\"");
    RunResult r = delvix(t.path, {"@opts", "*.*", "tmp/"});
    // The option file's last word is the expression, quotes kept.
    const std::string expected_out =
        "DELVIX10 SEARCH PARAMETERS\nOPTIONS:"
        "\n\t -i \"*.TXT\"\n\t -i TXT\n\t -x B.\n\t -o out.lst"
        "\nEXPRESSION:\t\"NEEDLE\"\nFILE PATTERN:\t*.*\nTEMP PATH:\ttmp/" + SEPARATOR +
        "->SEARCHING a.txt\n"
        "!!!EXCLUDED: b.txt\n"
        "!!!EXCLUDED: c.doc\n"
        "!!!EXCLUDED: opts\n"
        "!!!EXCLUDED: out.lst\n" +
        summary_text({0, 1, 28, 0, 4, 0});
    EXPECT_EQ(steady(r.out), expected_out);
    EXPECT_EQ(r.err, BANNER);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t.path + "/out.lst"), r.out);
}

TEST(RunControl, ANulEndsAnOptionFileWordForTheEchoAndTheSearchAlike) {
    using namespace std::string_literals;
    TempDir t;
    write_file(t.path + "/a.txt", "the needle here\n");
    write_file(t.path + "/b.txt", "needle in b\n");
    write_file(t.path + "/c.doc", "needle\n");
    // Every word but -x goes on past a NUL; one word begins with it.
    write_file(t.path + "/opts", "-x b.\0zz\n\0lost needle\0junk *.TXT\0.DOC tmp\0x"s);
    RunResult r = delvix(t.path, {"@opts"});
    EXPECT_EQ(steady(r.out), "DELVIX10 SEARCH PARAMETERS\nOPTIONS:\n\t -x B.\nEXPRESSION:\tneedle\nFILE PATTERN:\t*.TXT"
                             "\nTEMP PATH:\ttmp" + SEPARATOR +
                                 "->SEARCHING a.txt\n  the needle here\n!!!EXCLUDED: b.txt\n" +
                                 summary_text({0, 1, 17, 1, 1, 0}));
    EXPECT_EQ(r.err, BANNER);
    EXPECT_EQ(r.status, 0);
}

TEST(RunControl, FindsAndCountsMatchingLines) {
    TempDir t;
    write_file(t.path + "/a.txt", "first line\nthe needle here\nNEEDLE again\n");
    RunResult r = delvix(t.path, {"needle|zzz", "*.TXT"});
    EXPECT_EQ(steady(r.out), "DELVIX10 SEARCH PARAMETERS\nOPTIONS:\nEXPRESSION:\tneedle|zzz\nFILE PATTERN:\t*.TXT" +
                                 SEPARATOR + "->SEARCHING a.txt\n  the needle here\n  NEEDLE again\n" +
                                 summary_text({0, 1, 41, 2, 0, 0}));
    EXPECT_EQ(r.status, 0);
}

TEST(RunControl, FatalErrorsWithUsage) {
    TempDir t;
    write_file(t.path + "/exists.lst", "keep me");
    std::string words;
    for (int i = 0; i < 256; ++i) words += "w" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    write_file(t.path + "/full", words);
    std::string sixty_four = "A";
    for (int i = 0; i < 64; ++i) sixty_four += "|A";
    const std::string header = "DELVIX10 SEARCH PARAMETERS\nOPTIONS:";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string message;
    } cases[] = {
        {{}, "", "You must specify an expression and filepattern"},
        {{"needle"}, "", "You must specify an expression and filepattern"},
        {{"-i", "x", "needle"}, header + "\n\t -i X", "You must specify an expression and filepattern"},
        {{"-x", "a", "-i"}, "", "You must specify an expression and filepattern"},   // an option without value
        {{"-q", "x", "needle", "*.*"}, "", "Unrecognised option '-q'"},
        {{"-", "x", "needle", "*.*"}, "", "Unrecognised option '-'"},
        {{"-\xe9", "x", "needle", "*.*"}, "", "Unrecognised option '-\xe9'"},
        {{"-o", "exists.lst", "needle", "*.*"}, "",
         "Output file 'exists.lst' already exists!\nDelete it or choose a new output file name"},
        {{"-o", "EXISTS.LST", "needle", "*.*"}, "",   // found by the case-insensitive look-up
         "Output file 'EXISTS.LST' already exists!\nDelete it or choose a new output file name"},
        {{"-o", "new.lst", "-O", "new.lst", "needle", "*.*"}, "",
         "Output file 'new.lst' already exists!\nDelete it or choose a new output file name"},
        {{"-o", "nodir/x.lst", "needle", "*.*"}, "", "Cannot open output file 'nodir/x.lst'"},
        {{"@missing", "needle", "*.*"}, "", "Cannot open option file 'missing'"},
        {{"@", "needle", "*.*"}, "", "Cannot open option file ''"},
        {{"@full", "one-more"}, "", "Too many parameters - max is 255"},
        {{sixty_four, "*.*"}, header + "\nEXPRESSION:\t" + sixty_four,
         "YOU HAVE MORE THAN 64 SUBEXPRESSIONS IN YOUR REGULAR EXPRESSION"},
    };
    for (const Case& c : cases) {
        RunResult r = delvix(t.path, c.args);
        std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, error_text(c.message)) << shown;
        EXPECT_EQ(r.status, 1) << shown;
    }
    EXPECT_EQ(read_file(t.path + "/exists.lst"), "keep me");  // never overwritten
    EXPECT_EQ(read_file(t.path + "/new.lst"), "");            // the first -o stays created and empty
}

// A lone --help or --version is answered on standard output, with no banner, and the run
// ends with status 0; any other command line is read as the parameters.
TEST(RunControl, LoneHelpOrVersion) {
    TempDir t;
    write_file(t.path + "/help-opts", "--help\n");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"--help"}, USAGE.substr(1) + "\n", "", 0},
        {{"--version"}, std::string("delvix ") + DELVIX_VERSION + "\n", "", 0},
        {{"-h"}, "", error_text("You must specify an expression and filepattern"), 1},
        {{"-help"}, "", error_text("You must specify an expression and filepattern"), 1},
        {{"@help-opts"}, "", error_text("You must specify an expression and filepattern"), 1},
        {{"--help", "*.*"}, "", error_text("Unrecognised option '--help'"), 1},
        {{"--version", "x", "*.*"}, "", error_text("Unrecognised option '--version'"), 1},
    };
    for (const Case& c : cases) {
        RunResult r = delvix(t.path, c.args);
        std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.status, c.status) << shown;
    }
}

TEST(RunControl, FullOptionFileAndIgnoredParameters) {
    TempDir t;
    std::string words;
    for (int i = 0; i < 256; ++i) words += "w" + std::to_string(i) + " ";
    write_file(t.path + "/full", words);
    RunResult r = delvix(t.path, {"@full"});
    // w0 is the expression, w1 the pattern, w2 the temporary directory; the rest is ignored.
    EXPECT_EQ(steady(r.out), "DELVIX10 SEARCH PARAMETERS\nOPTIONS:\nEXPRESSION:\tw0\nFILE PATTERN:\tw1\nTEMP PATH:\tw2" +
                                 SEPARATOR + summary_text({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.status, 0);
    // A word that runs across the end of a 254-character piece becomes two parameters.
    write_file(t.path + "/long", std::string(250, ' ') + "abcdefgh *.*\n");
    r = delvix(t.path, {"@long", "tmp"});
    EXPECT_NE(r.out.find("\nEXPRESSION:\tabcd\nFILE PATTERN:\tefgh\nTEMP PATH:\t*.*"), std::string::npos) << r.out;
    // Ctrl-Z ends the option file.
    write_file(t.path + "/ctrlz", "word *.*\x1a more words");
    r = delvix(t.path, {"@ctrlz"});
    EXPECT_NE(r.out.find("\nEXPRESSION:\tword\nFILE PATTERN:\t*.*" + SEPARATOR), std::string::npos) << r.out;
}

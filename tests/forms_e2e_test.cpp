// The grep and JSON forms, run as a user runs them: the option, the line of each kind of
// entry, JSON for hostile bytes, the exit statuses, colour on a terminal, and the same
// found lines as the report on random trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const std::string BANNER = "DELVIX10 - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives\n";

std::string archive_fixture(const std::string& name) { return std::string(TESTS_DIR) + "/fixtures/archives/" + name; }

RunResult delvix(const std::vector<std::string>& args, const std::string& dir,
                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {DELVIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, dir, env);
}

std::string last_line(const std::string& text) {
    const size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

TEST(OutputForms, TheOptionTakesThreeFormsInEitherCaseAndRefusesOthers) {
    TempDir t;
    write_file(t.path + "/a.txt", "needle\n");
    const RunResult report = delvix({"needle", "*.*"}, t.path);
    ASSERT_EQ(report.status, 0) << report.err;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;      // exact, when the run ends with nothing left to chance
        std::string err_has;  // part of the error stream
        bool banner;
    } cases[] = {
        {{"-f", "grep", "needle", "*.*"}, 0, "a.txt:needle\n", "", false},
        {{"-F", "GREP", "needle", "*.*"}, 0, "a.txt:needle\n", "", false},
        {{"-format", "Json", "needle", "*.*"}, 0,
         R"({"type":"match","path":"a.txt","member":null,"text":"needle"})" "\n"
         R"({"type":"summary","archives_searched":0,"files_searched":1,"characters_searched":8,)"
         R"("expressions_found":1,"files_excluded":0,"failed_files":0})" "\n",
         "", false},
        {{"-f", "grep", "absent", "*.*"}, 1, "", "", false},
        // The last -f decides; an unknown one is fatal in the report's way, before any search.
        {{"-f", "json", "-f", "grep", "needle", "*.*"}, 0, "a.txt:needle\n", "", false},
        {{"-f", "xml", "needle", "*.*"}, 1, "", "\aERROR: Unknown output form 'xml'\nUsage:", true},
        {{"-f", "", "needle", "*.*"}, 1, "", "\aERROR: Unknown output form ''\nUsage:", true},
        // Fatal errors after a line form is chosen end with status 2 and no banner.
        {{"-f", "grep", "-q", "x", "needle", "*.*"}, 2, "", "\aERROR: Unrecognised option '-q'\nUsage:", false},
        {{"-f", "json", "needle"}, 2, "", "\aERROR: You must specify an expression and filepattern\nUsage:", false},
        {{"-f", "grep"}, 2, "", "\aERROR: You must specify an expression and filepattern\nUsage:", false},
    };
    for (const Case& c : cases) {
        std::string where;
        for (const std::string& a : c.args) where += " '" + a + "'";
        SCOPED_TRACE(where);
        const RunResult r = delvix(c.args, t.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind(BANNER, 0) == 0, c.banner) << r.err;
    }

    // -f report is the report, its echo among the options.
    const RunResult named = delvix({"-f", "Report", "needle", "*.*"}, t.path);
    std::string expected = report.out;
    expected.insert(expected.find("OPTIONS:") + 8, "\n\t -f Report");
    EXPECT_TRUE(same_text(steady(expected), steady(named.out)));
    EXPECT_EQ(named.err, BANNER);
    EXPECT_EQ(named.status, 0);
}

TEST(OutputForms, EachKindOfEntryHasItsLine) {
    TempDir t;
    make_dirs(t.path + "/Sub/deep");
    // Control bytes cut lines, and a long line comes in 80-character pieces, as in the report.
    write_file(t.path + "/Sub/deep/a:b{c}.txt",
               "needle here\nx needle\x01needle y\nneedle" + std::string(74, 'a') + "needle tail\nnone\n");
    fs::copy_file(archive_fixture("all.zip"), t.path + "/Sub/all.zip");
    write_file(t.path + "/Sub/bad.zip", "not an archive at all");

    const RunResult grep = delvix({"-f", "grep", "needle", "Sub/*.*+"}, t.path);
    EXPECT_EQ(grep.status, 2);
    EXPECT_EQ(grep.out,
              "Sub/all.zip{readme.txt}:The Needle is in this line.\n"
              "Sub/all.zip{after.txt}:needle after the directories\n"
              "Sub/all.zip{binary.dat}:binary needle\n"
              "Sub/all.zip{binary.dat}:\xe9Needle\xff\n"
              "Sub/all.zip{nonl.txt}:the last line holds the needle\n"
              "Sub/all.zip{long.txt}:dle and once more after the cut: needle, then the end of the long line.\n"
              "Sub/all.zip{docs\\readme.txt}:find the needle here\n"
              "Sub/all.zip{docs\\deep\\er\\notes.txt}:NEEDLE in capitals.\n"
              "Sub/deep/a:b{c}.txt:needle here\n"
              "Sub/deep/a:b{c}.txt:x needle\n"
              "Sub/deep/a:b{c}.txt:needle y\n"
              "Sub/deep/a:b{c}.txt:needle" + std::string(74, 'a') + "\n"
              "Sub/deep/a:b{c}.txt:needle tail\n")
        << grep.out;
    EXPECT_NE(grep.err.find("delvix: Sub/all.zip{my?file.txt}: blank in name\n"
                            "delvix: Sub/all.zip{-dash.txt}: name begins with '-'\n"),
              std::string::npos)
        << grep.err;
    EXPECT_NE(grep.err.find("delvix: Sub/bad.zip: "), std::string::npos) << grep.err;
    EXPECT_EQ(grep.err.find("DELVIX10"), std::string::npos);

    // JSON: the same entries as objects, problems in order on standard output, excluded names too.
    const RunResult json = delvix({"-f", "json", "-x", "*.TXT", "needle", "Sub/*.*+"}, t.path);
    EXPECT_EQ(json.status, 2);
    const std::string lines[] = {
        R"({"type":"excluded","name":"README.TXT"})",
        R"({"type":"cannot_process","path":"Sub/all.zip","member":"my?file.txt","reason":"blank in name"})",
        R"({"type":"match","path":"Sub/all.zip","member":"binary.dat","text":"\udce9Needle\udcff"})",
        R"({"type":"failed","path":"Sub/bad.zip","member":null,"reason":)",
        R"({"type":"excluded","name":"a:b{c}.txt"})",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = json.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\nin\n" << json.out;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(last_line(json.out).rfind(R"({"type":"summary","archives_searched":2,)", 0), 0u) << json.out;
    EXPECT_EQ(json.out.find("\"match\",\"path\":\"Sub/deep"), std::string::npos);
    EXPECT_EQ(json.err.find("delvix: "), std::string::npos) << json.err;
}

TEST(OutputForms, JsonCarriesHostileNamesAndLinesAsValidStrings) {
    TempDir t;
    write_file(t.path + "/caf\x82 \"q\".txt", "\xff needle \xc3\xa9 \x7f end\n");
    const RunResult r = delvix({"-f", "json", "needle", "*.*"}, t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              R"({"type":"match","path":"caf\udc82 \"q\".txt","member":null,"text":"\udcff needle )"
              "\xc3\xa9 \x7f end\"}\n");
}

TEST(OutputForms, ExitStatusesTellFoundNothingFoundAndFailure) {
    struct Case {
        std::string what;
        std::string fixture;  // an archive copied in as `name`; empty: the text below
        std::string name;
        std::string text;
        int line_form_status;
        int report_status;
        std::string grep_err;  // part of the grep form's error stream
    } cases[] = {
        {"a line found", "", "a.txt", "needle\n", 0, 0, ""},
        {"nothing found", "", "a.txt", "hay\n", 1, 0, ""},
        {"a member found in an archive", "lzh-h1.lzh", "lzh-h1.lzh", "", 0, 0, ""},
        {"a failed member", "flipped.arc", "flipped.arc", "", 2, 0, "delvix: flipped.arc{long.txt}: "},
        {"an archive cut short", "trunc-mid.lzh", "trunc-mid.lzh", "", 2, 0, "delvix: trunc-mid.lzh: listing incomplete: "},
        {"no archive", "", "bad.zoo", "not an archive", 2, 0, "delvix: bad.zoo: "},
        {"an encrypted member", "enc.zip", "enc.zip", "", 2, 0, "delvix: enc.zip{secret.txt}: encrypted\n"},
        {"a fatal error", "all.zip", "late.zi", "", 2, 1, "\nUnrecognised archive 'late.zi'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        if (c.fixture.empty())
            write_file(t.path + "/" + c.name, c.text);
        else
            fs::copy_file(archive_fixture(c.fixture), t.path + "/" + c.name);
        for (const char* form : {"grep", "json"}) {
            const RunResult r = delvix({"-f", form, "needle", "*.*"}, t.path);
            EXPECT_EQ(r.status, c.line_form_status) << form << ": " << r.err;
            if (form[0] == 'g') {
                EXPECT_NE(r.err.find(c.grep_err), std::string::npos) << r.err;
            }
        }
        EXPECT_EQ(delvix({"needle", "*.*"}, t.path).status, c.report_status);
    }
}

TEST(OutputForms, ColourOnATerminalOnlyAndNeverWithNoColor) {
    TempDir t;
    write_file(t.path + "/a.txt", "a needle and a Needle\n");
    const std::string command = "'" + DELVIX_BIN + "' -f grep needle '*.*'";
    const RunResult coloured = run_capture({"script", "-qec", command, "/dev/null"}, t.path);
    EXPECT_EQ(coloured.status, 0) << coloured.err;
    EXPECT_NE(coloured.out.find("\33[35m\33[Ka.txt\33[m\33[K\33[36m\33[K:\33[m\33[K"
                                "a \33[01;31m\33[Kneedle\33[m\33[K and a \33[01;31m\33[KNeedle\33[m\33[K\r\n"),
              std::string::npos)
        << coloured.out;

    const RunResult plain = run_capture({"script", "-qec", command, "/dev/null"}, t.path, {"NO_COLOR=1"});
    EXPECT_NE(plain.out.find("a.txt:a needle and a Needle\r\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find('\33'), std::string::npos) << plain.out;

    // A pipe has none; nor has the report on a terminal.
    EXPECT_EQ(delvix({"-f", "grep", "needle", "*.*"}, t.path).out, "a.txt:a needle and a Needle\n");
    const RunResult report = run_capture({"script", "-qec", "'" + DELVIX_BIN + "' needle '*.*'", "/dev/null"}, t.path);
    EXPECT_EQ(report.out.find('\33'), std::string::npos) << report.out;
}

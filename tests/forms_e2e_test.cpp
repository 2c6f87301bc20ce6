// The grep and JSON forms, run as a user runs them: the option, the line of each kind of
// entry, JSON for hostile bytes, the exit statuses, colour on a terminal, and the same
// found lines as the report on random trees.
#include <gtest/gtest.h>

#include <algorithm>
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

// Gives the last line without its newline: for "a\nb\n" end is 3, the search back from 2 finds the
// newline at 1, and "b" is returned. Text with no earlier newline is taken from its start, and
// empty text gives an empty string.
std::string last_line(const std::string& text) {
    const size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

// One file with one matching line serves each row, so the rows differ in their arguments alone.
// After a line form is chosen a fatal error gives status 2 without the banner; a bad form name
// gives status 1 with it.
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
        // An empty err_has is found at position 0, so such rows ask nothing of the error stream
        // here; the banner check below still applies to them.
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind(BANNER, 0) == 0, c.banner) << r.err;
    }

    // -f report is the report, its echo among the options.
    const RunResult named = delvix({"-f", "Report", "needle", "*.*"}, t.path);
    // "OPTIONS:" has 8 characters, so the expected echo goes in directly behind the colon, ahead
    // of whatever the plain report prints next.
    std::string expected = report.out;
    expected.insert(expected.find("OPTIONS:") + 8, "\n\t -f Report");
    EXPECT_TRUE(same_text(steady(expected), steady(named.out)));
    EXPECT_EQ(named.err, BANNER);
    EXPECT_EQ(named.status, 0);
}

// Both line forms run over the same tree. The grep run's standard output is compared whole, so the
// order of the entries counts as well as their text.
TEST(OutputForms, EachKindOfEntryHasItsLine) {
    TempDir t;
    make_dirs(t.path + "/Sub/deep");
    // Control bytes cut lines, and a long line comes in 80-character pieces, as in the report.
    write_file(t.path + "/Sub/deep/a:b{c}.txt",
               "needle here\nx needle\x01needle y\nneedle" + std::string(74, 'a') + "needle tail\nnone\n");
    fs::copy_file(archive_fixture("all.zip"), t.path + "/Sub/all.zip");
    // Plain text under an archive's extension is a failure, which is enough for status 2 even
    // though lines are found elsewhere.
    write_file(t.path + "/Sub/bad.zip", "not an archive at all");

    const RunResult grep = delvix({"-f", "grep", "needle", "Sub/*.*+"}, t.path);
    EXPECT_EQ(grep.status, 2);
    // Host paths are written with '/', member names inside the braces with '\'. "needle" and 74
    // letters make exactly 80 characters, so the cut falls right before "needle tail", which
    // becomes a found line of its own; the byte 0x01 likewise splits "x needle" from "needle y".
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
        // Searching from the previous hit is what tests the order. A missing fragment leaves at
        // where it was, so the ones after it are still looked for.
        const size_t found = json.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\nin\n" << json.out;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(last_line(json.out).rfind(R"({"type":"summary","archives_searched":2,)", 0), 0u) << json.out;
    // The exclusion *.TXT also covers the lower-case a:b{c}.txt, the one file in Sub/deep, so no
    // match may come from there.
    EXPECT_EQ(json.out.find("\"match\",\"path\":\"Sub/deep"), std::string::npos);
    EXPECT_EQ(json.err.find("delvix: "), std::string::npos) << json.err;
}

TEST(OutputForms, JsonCarriesHostileNamesAndLinesAsValidStrings) {
    TempDir t;
    write_file(t.path + "/caf\x82 \"q\".txt", "\xff needle \xc3\xa9 \x7f end\n");
    const RunResult r = delvix({"-f", "json", "needle", "*.*"}, t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // Takes the first line with its newline. Without a newline in the output, npos + 1 would be 0
    // and the empty result would fail the comparison.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              R"({"type":"match","path":"caf\udc82 \"q\".txt","member":null,"text":"\udcff needle )"
              "\xc3\xa9 \x7f end\"}\n");
}

// Each row runs all three forms on a fresh directory with one file. The line forms give 0 for
// found, 1 for nothing found and 2 for a failure; the report gives 1 for the fatal row alone and 0
// otherwise.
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
            // The first letter tells the two forms apart: the error text is checked for grep,
            // because JSON puts such problems on standard output. For rows with an empty grep_err
            // the check passes whatever was printed.
            if (form[0] == 'g') {
                EXPECT_NE(r.err.find(c.grep_err), std::string::npos) << r.err;
            }
        }
        EXPECT_EQ(delvix({"needle", "*.*"}, t.path).status, c.report_status);
    }
}

// The script utility runs the command on a pseudo-terminal, with -e passing on its exit status and
// /dev/null taking the recording. The later runs change one condition at a time and must print no
// escape sequences.
TEST(OutputForms, ColourOnATerminalOnlyAndNeverWithNoColor) {
    TempDir t;
    write_file(t.path + "/a.txt", "a needle and a Needle\n");
    // script hands this string to a shell, so the inner quotes keep *.* from being expanded before
    // the program sees it.
    const std::string command = "'" + DELVIX_BIN + "' -f grep needle '*.*'";
    const RunResult coloured = run_capture({"script", "-qec", command, "/dev/null"}, t.path);
    EXPECT_EQ(coloured.status, 0) << coloured.err;
    // The name, the colon and both spellings of the word are coloured separately. The terminal
    // turns the final newline into "\r\n".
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

namespace {

// A generator of our own, so that a seed gives the same tree with any standard library.
struct Rng {
    uint64_t state;
    // Unsigned arithmetic wraps modulo 2^64 by definition, so the sequence is the same everywhere.
    // The shift keeps the top 31 bits, since the low bits of such a linear congruential generator
    // repeat after short periods.
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    template <class T, size_t N>
    const T& pick(const T (&items)[N]) { return items[below(N)]; }
};

// Gives 0 to 29 lines of 0 to 13 words each, so empty files and blank lines can occur too.
std::string random_text(Rng& rng) {
    static const char* const WORDS[] = {"needle", "Needle", "NEEDLE", "hay", "stack", "a:b", "{c}", "x", "the", "nee"};
    std::string text;
    const unsigned lines = rng.below(30);
    for (unsigned i = 0; i < lines; ++i) {
        const unsigned words = rng.below(14);
        for (unsigned w = 0; w < words; ++w) {
            text += rng.pick(WORDS);
            switch (rng.below(12)) {
                case 0: text += std::string(70 + rng.below(40), 'z'); break;  // past the 80-character cut
                case 1: text += '\x01'; break;
                case 2: text += static_cast<char>(0x80 + rng.below(128)); break;
                case 3: text += '\t'; break;
                default: text += ' '; break;
            }
        }
        text += rng.below(4) == 0 ? "\r\n" : "\n";
    }
    return text;
}

// The found lines of a report, each with its file or member on it as the grep form writes
// them (the pattern's directory is empty: the walk's paths differ only in their separators).
std::string report_as_grep_lines(const std::string& report) {
    // archive and current carry over from line to line, so a found line belongs to the last
    // heading above it. "==>ARCHIVE Sub\all.zip", "--->SEARCHING docs\readme.txt" and "  find it"
    // give "Sub/all.zip{docs\readme.txt}:find it": the member's separators stay as they are.
    std::string lines, archive, current;
    std::istringstream in(report);
    auto as_path = [](std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    };
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches at the start or not at all, and the numbers given to
        // substr are the lengths of the prefixes: 11, 14 and 12.
        if (line.rfind("==>ARCHIVE ", 0) == 0) {
            archive = as_path(line.substr(11));
        } else if (line.rfind("--->SEARCHING ", 0) == 0) {
            current = archive + "{" + line.substr(14) + "}";
        } else if (line.rfind("->SEARCHING ", 0) == 0) {
            current = as_path(line.substr(12));
        } else if (line.rfind("  ", 0) == 0) {
            lines += current + ":" + line.substr(2) + "\n";
        }
    }
    return lines;
}

// The summary's counters as the JSON form's last line gives them.
std::string report_summary_as_json(const std::string& report) {
    const std::pair<const char*, const char*> fields[] = {
        {"Archives searched:", "archives_searched"},     {"Files searched:", "files_searched"},
        {"Characters searched:", "characters_searched"}, {"Expressions found:", "expressions_found"},
        {"Files excluded:", "files_excluded"},           {"Failed files:", "failed_files"}};
    std::string json = R"({"type":"summary")";
    for (const auto& [label, key] : fields) {
        const size_t at = report.find(label);
        if (at == std::string::npos) return "no summary";
        // The number starts after the tab behind the label and ends at the first character that is
        // not a digit. It is copied as text, so "Files searched:\t12" gives "files_searched":12.
        const size_t value = report.find('\t', at) + 1;
        json += std::string(",\"") + key + "\":" + report.substr(value, report.find_first_not_of("0123456789", value) - value);
    }
    return json + "}";
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// The report is the reference for each random tree: rewritten as grep lines it must equal the grep
// output, order included, and its counters must equal the JSON summary.
TEST(OutputForms, RandomTreesGiveTheReportsFoundLinesInTheReportsOrder) {
    static const char* const BASES[] = {"a", "Notes", "x:y", "b{1}", "read", "ZED", "m"};
    static const char* const EXTS[] = {".txt", ".TXT", ".c", "", ".dat"};
    static const char* const EXPRESSIONS[] = {"needle", "needle|hay", "nee*e&x", "{c}"};
    std::vector<std::string> fixtures;
    for (const auto& entry : fs::directory_iterator(std::string(TESTS_DIR) + "/fixtures/archives"))
        if (entry.path().extension() != ".md") fixtures.push_back(entry.path().string());
    // A directory is iterated in no fixed order; sorting keeps that order from deciding which
    // fixture gets which random place below.
    std::sort(fixtures.begin(), fixtures.end());

    for (uint64_t seed = 1; seed <= 4; ++seed) {
        Rng rng{seed * 0x9E3779B97F4A7C15ULL};
        TempDir t;
        const std::vector<std::string> dirs = {"", "Sub", "Sub/deeper", "other", "skipped.d"};
        for (const std::string& d : dirs) make_dirs(t.path + "/" + d);
        std::set<std::string> used;
        // Picks a directory and returns a path not yet handed out in this tree. A repeated name
        // gets an n in front: "Sub/a.txt" becomes "Sub/na.txt". At the top level rfind finds no
        // slash and npos + 1 is 0, so the n goes to the very start.
        auto place = [&](const std::string& name) {
            std::string rel = dirs[rng.below(static_cast<uint32_t>(dirs.size()))];
            rel += (rel.empty() ? "" : "/") + name;
            while (!used.insert(rel).second) rel.insert(rel.rfind('/') + 1, "n");
            return t.path + "/" + rel;
        };
        for (int i = 0; i < 30; ++i) write_file(place(std::string(rng.pick(BASES)) + rng.pick(EXTS)), random_text(rng));
        for (const std::string& fixture : fixtures) fs::copy_file(fixture, place(fs::path(fixture).filename().string()));
        if (seed == 1) {  // more found lines than a unit holds: printed from a second reading
            std::string many;
            // Each line holds needle, hay, x and {c}, so whichever of the expressions is drawn
            // finds something in this file.
            for (unsigned i = 0; i < 60000; ++i) many += "needle hay x {c} " + std::to_string(i) + "\n";
            write_file(place("many.txt"), many);
        }

        const std::string expression = rng.pick(EXPRESSIONS);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", expression " + expression);
        const RunResult report = delvix({expression, "*.*+"}, t.path);
        const RunResult grep = delvix({"-f", "grep", expression, "*.*+"}, t.path);
        const RunResult json = delvix({"-f", "json", expression, "*.*+"}, t.path);
        ASSERT_EQ(report.status, 0) << report.err;
        // Guards against two outputs that agree because almost nothing was found.
        EXPECT_GT(count_of(report.out, "\n  "), 20u);
        EXPECT_TRUE(same_text(report_as_grep_lines(report.out), grep.out));
        EXPECT_EQ(grep.status, 2);  // the fixtures hold damaged archives
        EXPECT_EQ(count_of(json.out, R"({"type":"match",)"), count_of(grep.out, "\n"));
        EXPECT_EQ(last_line(json.out), report_summary_as_json(report.out));
        EXPECT_EQ(json.status, 2);
    }
}

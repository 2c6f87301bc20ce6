// Real archives made by the real tools, searched end to end by the real binaries; the whole
// report compared byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

using namespace test_support;

namespace {

struct ArchiveCase {
    const char* file;
    Counts counts;
    std::string report;  // what follows "==>ARCHIVE name" up to the summary
};

const std::string ECHO_END = "\n===============================================================\n";

RunResult search_one(const std::string& binary, const std::string& fixture, const std::string& name,
                     const std::vector<std::string>& options = {}) {
    TempDir t;
    make_dirs(t.path + "/tmp");
    std::filesystem::copy_file(fixture, t.path + "/" + name);
    std::vector<std::string> args = {binary};
    args.insert(args.end(), options.begin(), options.end());
    for (const char* a : {"needle", "*.*", "tmp"}) args.push_back(a);
    RunResult r = run_capture(args, t.path);

    // Nothing is ever written into the temporary directory: no listing, no member file.
    EXPECT_TRUE(std::filesystem::is_empty(t.path + "/tmp")) << name;
    for (const char* made : {"PWNED", "b.txt", "hi"}) EXPECT_FALSE(std::filesystem::exists(t.path + "/" + made)) << made;
    return r;
}

void check_cases(const char* folder, const ArchiveCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const ArchiveCase& c = cases[i];
        std::string fixture = std::string(TESTS_DIR) + "/fixtures/" + folder + "/" + c.file;
        RunResult r = search_one(DELVIX_BIN, fixture, c.file);
        size_t start = r.out.find(ECHO_END);
        ASSERT_NE(start, std::string::npos) << c.file << r.err;
        EXPECT_EQ(steady(r.out.substr(start + ECHO_END.size())),
                  "==>ARCHIVE " + std::string(c.file) + "\n" + c.report + summary_text(c.counts))
            << c.file;
        EXPECT_EQ(r.status, 0) << c.file;
    }
}

// What all.zip, all.lzh, all.zoo, all.arj, trunc-end.zoo report.
const char* const EVERY_MEMBER =
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n";

// What all.arc, all.pak report.
const char* const EVERY_ARC_MEMBER =
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "!!!Cannot process -my?file.txt\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING notes.txt\n"
    "  NEEDLE in capitals.\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n";

// What lzh-h0.lzh, lzh-h1.lzh report.
const char* const LZH_LEVEL_MEMBERS =
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n";

// What enc.zip, enc.arj report.
const char* const README_AND_SECRET =
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "!!!Cannot process -secret.txt\n";

// What hostile.zip, hostile.lzh, hostile.arj report.
const char* const HOSTILE_MEMBERS =
    "--->SEARCHING a;b.txt\n"
    "  needle in a;b.txt\n"
    "!!!Cannot process -$(touch?PWNED).txt\n"
    "!!!Cannot process -`touch?PWNED`.txt\n"
    "--->SEARCHING a>b.txt\n"
    "  needle in a>b.txt\n"
    "--->SEARCHING a|b.txt\n"
    "  needle in a|b.txt\n"
    "!!!Cannot process -say?\"hi\".txt\n"
    "--->SEARCHING it's.txt\n"
    "  needle in it's.txt\n"
    "--->SEARCHING star*.txt\n"
    "  needle in star*.txt\n"
    "--->SEARCHING [x].txt\n"
    "  needle in [x].txt\n"
    "!!!Cannot process -two??blanks?.txt\n"
    "!!!Cannot process --rf.txt\n"
    "!!!Cannot process -esc?[7m.txt\n"
    "--->SEARCHING x.txt\n"
    "--->SEARCHING star.txt\n"
    "--->SEARCHING sub $(touch PWNED)\\in.txt\n"
    "  needle in sub $(touch PWNED)/in.txt\n";

// What t.zip, t.lzh, t.arj report.
const char* const T_IN_A_DIRECTORY =
    "--->SEARCHING t\\t.txt\n";

// What t.arc, t.zoo report.
const char* const T_AND_T2 =
    "--->SEARCHING t.txt\n"
    "--->SEARCHING t2.txt\n";

// What p.zip, p.arj report.
const char* const ENCRYPTED_T =
    "!!!Cannot process -t/t.txt\n";

// One archive of each format, made by the real tools, with the same members: nested
// directories, a blank and a leading - in names, a binary member, no final newline, a
// line longer than 80 characters with the word across the cut and after it.
const ArchiveCase EVERY_FORMAT[] = {
    {"all.zip", {1, 8, 1373, 8, 0, 0}, EVERY_MEMBER},
    {"all.arc", {1, 7, 1312, 7, 0, 0}, EVERY_ARC_MEMBER},
    {"all.pak", {1, 7, 1312, 7, 0, 0}, EVERY_ARC_MEMBER},
    {"all.lzh", {1, 8, 1373, 8, 0, 0}, EVERY_MEMBER},
    {"lzh-h0.lzh", {1, 4, 394, 4, 0, 0}, LZH_LEVEL_MEMBERS},
    {"lzh-h1.lzh", {1, 4, 394, 4, 0, 0}, LZH_LEVEL_MEMBERS},
    {"all.zoo", {1, 8, 1373, 8, 0, 0}, EVERY_MEMBER},
    {"all.arj", {1, 8, 1373, 8, 0, 0}, EVERY_MEMBER},
};

// Encrypted members are - entries (ARC has no flag for them, so only the CRC check catches
// the garbled data); every method these archives hold is decoded.
const ArchiveCase ENCRYPTED_AND_METHODS[] = {
    {"enc.zip", {1, 1, 84, 1, 0, 0}, README_AND_SECRET},
    {"enc.arj", {1, 1, 84, 1, 0, 0}, README_AND_SECRET},
    {"enc.arc", {1, 1, 84, 1, 0, 1},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "\n"
    "!!!arc p  enc.arc secret.txt>tmp\\delvix2.$$$ FAILED!!!\n"},
    {"lzma.zip", {1, 2, 264, 2, 0, 0},
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"},
    {"ppmd.zip", {1, 3, 318, 3, 0, 0},
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"},
    {"oldmeth.zip", {1, 3, 126, 3, 0, 0},
    "--->SEARCHING SHRUNK.TXT\n"
    "  Shrunk (method 1) member with a needle.\n"
    "--->SEARCHING REDUCED.TXT\n"
    "  Reduced (method 2) member with a needle.\n"
    "--->SEARCHING IMPLODED.TXT\n"
    "  Imploded (method 6) member with a needle.\n"},
    {"dos-backslash.zip", {1, 2, 45, 2, 0, 0},
     "--->SEARCHING DIR\\FILE.TXT\n"
     "  backslash path needle\n"
     "--->SEARCHING A\\B\\C.TXT\n"
     "  needle in c\n"},
    {"method10.pak", {1, 6, 1261, 6, 0, 1},
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "!!!Cannot process -my?file.txt\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "\n"
    "!!!pak p  method10.pak notes.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"},
};

// Flipped bytes inside a member, archives cut in a member or near the end, a file that is
// no archive and an empty one: every damaged member is reported and counted, and every
// intact member is still searched, whatever else in the archive is cut.
const ArchiveCase DAMAGED[] = {
    {"flipped.zip", {1, 7, 1193, 7, 0, 1},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "\n"
    "!!!pkunzip -c  flipped.zip long.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"},
    {"flipped.arc", {1, 6, 1132, 6, 0, 1},
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "\n"
    "!!!arc p  flipped.arc long.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "!!!Cannot process -my?file.txt\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING notes.txt\n"
    "  NEEDLE in capitals.\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"},
    {"flipped.lzh", {1, 7, 1193, 7, 0, 1},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "\n"
    "!!!lharc p  flipped.lzh long.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"},
    {"flipped.zoo", {1, 7, 1193, 7, 0, 1},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "\n"
    "!!!zoo xp  flipped.zoo long.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"},
    {"flipped.arj", {1, 7, 1193, 7, 0, 1},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "\n"
    "!!!arj p  flipped.arj long.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"},
    {"trunc-mid.zip", {1, 4, 275, 4, 0, 2},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "\n"
    "!!!pkunzip -c  trunc-mid.zip binary.dat>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"
    "\n!!!FV.COM listing of 'trunc-mid.zip' cut short by damage!!!\n"},
    {"trunc-mid.arc", {1, 1, 79, 1, 0, 2},
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "\n"
    "!!!arc p  trunc-mid.arc binary.dat>tmp\\delvix2.$$$ FAILED!!!\n"
    "\n!!!FV.COM listing of 'trunc-mid.arc' cut short by damage!!!\n"},
    {"trunc-mid.lzh", {1, 4, 275, 4, 0, 2},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "\n"
    "!!!lharc p  trunc-mid.lzh binary.dat>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"
    "\n!!!FV.COM listing of 'trunc-mid.lzh' cut short by damage!!!\n"},
    {"trunc-mid.zoo", {1, 4, 275, 4, 0, 2},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "\n"
    "!!!zoo xp  trunc-mid.zoo binary.dat>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"
    "\n!!!FV.COM listing of 'trunc-mid.zoo' cut short by damage!!!\n"},
    {"trunc-mid.arj", {1, 4, 275, 4, 0, 2},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "\n"
    "!!!arj p  trunc-mid.arj binary.dat>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"
    "\n!!!FV.COM listing of 'trunc-mid.arj' cut short by damage!!!\n"},
    {"trunc-end.zip", {1, 8, 1373, 8, 0, 1},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "--->SEARCHING plain.txt\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"
    "\n!!!FV.COM listing of 'trunc-end.zip' cut short by damage!!!\n"},
    {"trunc-end.arc", {1, 6, 1228, 6, 0, 2},
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "!!!Cannot process -my?file.txt\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING notes.txt\n"
    "  NEEDLE in capitals.\n"
    "--->SEARCHING plain.txt\n"
    "\n"
    "!!!arc p  trunc-end.arc readme.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "\n!!!FV.COM listing of 'trunc-end.arc' cut short by damage!!!\n"},
    {"trunc-end.lzh", {1, 7, 1327, 8, 0, 2},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "\n"
    "!!!lharc p  trunc-end.lzh plain.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"
    "\n!!!FV.COM listing of 'trunc-end.lzh' cut short by damage!!!\n"},
    {"trunc-end.zoo", {1, 8, 1373, 8, 0, 1}, std::string(EVERY_MEMBER) + "\n!!!FV.COM listing of 'trunc-end.zoo' cut short by damage!!!\n"},
    {"trunc-end.arj", {1, 7, 1327, 8, 0, 2},
    "--->SEARCHING readme.txt\n"
    "  The Needle is in this line.\n"
    "--->SEARCHING after.txt\n"
    "  needle after the directories\n"
    "!!!Cannot process -my?file.txt\n"
    "!!!Cannot process --dash.txt\n"
    "--->SEARCHING binary.dat\n"
    "  binary needle\n"
    "  \xe9""Needle\xff""\n"
    "--->SEARCHING nonl.txt\n"
    "  the last line holds the needle\n"
    "--->SEARCHING long.txt\n"
    "  dle and once more after the cut: needle, then the end of the long line.\n"
    "\n"
    "!!!arj p  trunc-end.arj plain.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "--->SEARCHING docs\\readme.txt\n"
    "  find the needle here\n"
    "--->SEARCHING docs\\deep\\er\\notes.txt\n"
    "  NEEDLE in capitals.\n"
    "\n!!!FV.COM listing of 'trunc-end.arj' cut short by damage!!!\n"},
    {"notarchive.zip", {1, 0, 0, 0, 0, 0},
    "\n"
    "!!!FV.COM not found or failed on 'notarchive.zip'!!!\n"},
    {"empty.arj", {1, 0, 0, 0, 0, 0},
    "\n"
    "!!!FV.COM not found or failed on 'empty.arj'!!!\n"},
};

// Names made of shell syntax are only names: each is its own member (the decoys x.txt and
// star.txt hold no needle), and nothing runs.
const ArchiveCase HOSTILE[] = {
    {"hostile.zip", {1, 9, 266, 7, 0, 0}, HOSTILE_MEMBERS},
    {"hostile.lzh", {1, 9, 266, 7, 0, 0}, HOSTILE_MEMBERS},
    {"hostile.arj", {1, 9, 266, 7, 0, 0}, HOSTILE_MEMBERS},
};

// Tiny archives made elsewhere by the real DOS-era tools (p.* are password-protected).
const ArchiveCase REAL[] = {
    {"t.zip", {1, 1, 3, 0, 0, 0}, T_IN_A_DIRECTORY},
    {"t.arc", {1, 2, 6, 0, 0, 0}, T_AND_T2},
    {"t.lzh", {1, 1, 4, 0, 0, 0}, T_IN_A_DIRECTORY},
    {"t.zoo", {1, 2, 6, 0, 0, 0}, T_AND_T2},
    {"t.arj", {1, 1, 3, 0, 0, 0}, T_IN_A_DIRECTORY},
    {"p.zip", {1, 0, 0, 0, 0, 0}, ENCRYPTED_T},
    {"p.arc", {1, 0, 0, 0, 0, 2},
    "\n"
    "!!!arc p  p.arc t.txt>tmp\\delvix2.$$$ FAILED!!!\n"
    "\n"
    "!!!arc p  p.arc t2.txt>tmp\\delvix2.$$$ FAILED!!!\n"},
    {"p.arj", {1, 0, 0, 0, 0, 0}, ENCRYPTED_T},
};

}  // namespace

TEST(RealArchives, EveryFormat) { check_cases("archives", EVERY_FORMAT, std::size(EVERY_FORMAT)); }

TEST(RealArchives, EncryptedMembersAndMethods) {
    check_cases("archives", ENCRYPTED_AND_METHODS, std::size(ENCRYPTED_AND_METHODS));
}

TEST(RealArchives, DamagedArchives) { check_cases("archives", DAMAGED, std::size(DAMAGED)); }

TEST(RealArchives, HostileNames) { check_cases("archives", HOSTILE, std::size(HOSTILE)); }

TEST(RealArchives, FixturesMadeElsewhere) { check_cases("real", REAL, std::size(REAL)); }

TEST(RealArchives, MemberFiltersUseTheBareUpperCaseName) {
    RunResult r = search_one(DELVIX_BIN, std::string(TESTS_DIR) + "/fixtures/archives/all.zip", "all.zip",
                             {"-i", "*\\.txt", "-i", "*\\.zip", "-x", "plain"});
    EXPECT_NE(r.out.find("!!!EXCLUDED: BINARY.DAT\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("!!!EXCLUDED: PLAIN.TXT\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--->SEARCHING docs\\deep\\er\\notes.txt\n  NEEDLE in capitals.\n"), std::string::npos);
    EXPECT_EQ(r.out.find("SEARCHING binary.dat"), std::string::npos);
}

// Each entry that cannot be processed gives its reason on the error stream, in the form of
// a failed member's, in report order among them; the report itself shows only the entry.
TEST(RealArchives, EntriesThatCannotBeProcessedGiveTheirReasonOnTheErrorStream) {
    const std::string banner = "DELVIX10 - searches text in files and in ZIP, ARC, PAK, LZH, ZOO and ARJ archives\n";
    struct Case {
        const char* file;
        const char* err;
    } cases[] = {
        {"enc.zip", "delvix: enc.zip: secret.txt: encrypted\n"},
        {"enc.arj", "delvix: enc.arj: secret.txt: encrypted\n"},
        {"flipped.zip",
         "delvix: flipped.zip: my?file.txt: blank in name\n"
         "delvix: flipped.zip: -dash.txt: name begins with '-'\n"
         "delvix: flipped.zip: long.txt: longer than its header says\n"},
    };
    for (const Case& c : cases) {
        RunResult r = search_one(DELVIX_BIN, std::string(TESTS_DIR) + "/fixtures/archives/" + c.file, c.file);
        EXPECT_EQ(r.err, banner + c.err) << c.file;
        EXPECT_EQ(r.status, 0) << c.file;
    }
}

// Directory entries that all name one member's data: the data is decoded and searched once,
// each other entry fails without being decoded, and the member of its own is searched.
TEST(RealArchives, EntriesSharingOneMembersDataFailUndecoded) {
    for (const char* file : {"overlap.zip", "overlap.zoo"}) {
        const std::string prefix = std::string(file).ends_with(".zip") ? "pkunzip -c " : "zoo xp ";
        RunResult r = search_one(DELVIX_BIN, std::string(TESTS_DIR) + "/fixtures/archives/" + file, file);
        std::string failed, reasons;
        for (int i = 0; i < 40; ++i) {
            const std::string copy = "copy" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
            failed += "\n!!!" + prefix + " " + file + " " + copy + ">tmp\\delvix2.$$$ FAILED!!!\n";
            reasons += std::string("delvix: ") + file + ": " + copy + ": overlaps another member\n";
        }
        const size_t shared = r.out.find("--->SEARCHING shared.txt\n");
        const size_t first_failed = r.out.find("\n!!!");
        const size_t own = r.out.find("--->SEARCHING own.txt\n  own line: the needle in a member of its own\n");
        ASSERT_NE(shared, std::string::npos) << file;
        ASSERT_NE(own, std::string::npos) << file;
        EXPECT_EQ(r.out.substr(first_failed, own - first_failed), failed) << file;
        EXPECT_TRUE(r.err.ends_with("archives\n" + reasons)) << file << r.err;
        EXPECT_NE(steady(r.out).find(summary_text({1, 2, 23537, 401, 0, 40})), std::string::npos)
            << file << r.out.substr(own);
        EXPECT_EQ(r.status, 0) << file;
    }
}

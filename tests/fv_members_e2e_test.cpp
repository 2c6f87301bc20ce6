// fv -p and fv -t, the lister's member modes, against Debian's archivers as the oracle.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "decode/member_reader.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/oracle/archivers.h"
#include "tests/test_support.h"

using namespace test_support;

namespace {

std::vector<std::string> fixtures_with(const std::string& extension) {
    std::vector<std::string> out;
    for (const char* dir : {"fixtures/archives", "fixtures/real", "fixtures/decode", "lister_fixtures"}) {
        std::string path = std::string(TESTS_DIR) + "/" + dir;
        if (!std::filesystem::exists(path)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            if (entry.path().extension() == extension) out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Every member of every ZIP fixture: what fv -p prints is what unzip -p prints, or 7z where
// unzip has no decoder for the method; a member that unzip finds damaged fails.
TEST(FvMembers, PrintAgreesWithUnzipAnd7z) {
    size_t compared = 0;
    for (const std::string& archive : fixtures_with(".zip")) {
        delvix::lister::ArchiveContents contents = delvix::lister::read_archive_file(archive);
        if (contents.format != delvix::lister::ArchiveFormat::zip) continue;
        std::map<std::string, int> seen;
        for (const delvix::lister::Member& m : contents.members) ++seen[full_path(m)];
        for (const delvix::lister::Member& m : contents.members) {
            const std::string path = full_path(m);
            if (seen[path] > 1) continue;  // -p takes the first of several
            SCOPED_TRACE(archive + ": " + path);
            RunResult fv = run_capture({FV_BIN, "-p", archive, path}, "/");
            if (!delvix::decode::member_decodable(contents.format, m)) {
                EXPECT_EQ(fv.status, 4);
                EXPECT_EQ(fv.out, "");
                continue;
            }
            RunResult oracle = run_capture(oracle::extractor_command("pkunzip -c ", archive, path).argv, "/");
            bool unzip_found_damage = oracle.status == 2;  // bad CRC
            if (oracle.status == 81)  // unzip has no decoder for the method
                oracle = run_capture({"7z", "e", "-so", "-spd", "-p", "-bso0", "-bsp0", archive, "--", path}, "/");
            // unzip ends a deflated member at its stream's end whatever size its header gives;
            // fv takes the bytes before the next header only for a stored member.
            const bool unzip_ignores_size = archive.ends_with("/sizes-4gib.zip") && path == "deflated.txt";
            if (oracle.status == 0 && unzip_ignores_size) {
                EXPECT_EQ(fv.status, 2);
            } else if (oracle.status == 0) {
                EXPECT_EQ(fv.status, 0) << fv.err;
                EXPECT_TRUE(fv.out == oracle.out) << fv.out.size() << " bytes against " << oracle.out.size();
                ++compared;
            } else if (unzip_found_damage) {
                EXPECT_EQ(fv.status, 2);
            }
        }
    }
    EXPECT_GT(compared, 20u);
}

// The other formats against the archiver of each (nomarch, bsdtar, unar, 7z). Several of
// them exit 0 on damage, so their output counts only where it has the header's size and CRC:
// then fv -p must give exactly those bytes.
TEST(FvMembers, PrintAgreesWithTheArchiverOfEachFormat) {
    struct Format {
        const char* extension;
        const char* prefix;
        size_t compared = 0;
    } formats[] = {{".arc", "arc p "}, {".pak", "pak p "}, {".lzh", "lharc p "}, {".zoo", "zoo xp "}, {".arj", "arj p "}};
    for (Format& f : formats) {
        for (const std::string& archive : fixtures_with(f.extension)) {
            delvix::lister::ArchiveContents contents = delvix::lister::read_archive_file(archive);
            if (contents.format == delvix::lister::ArchiveFormat::none) continue;
            std::map<std::string, int> seen;
            for (const delvix::lister::Member& m : contents.members) ++seen[full_path(m)];
            for (auto at = contents.members.begin(); at != contents.members.end(); ++at) {
                const delvix::lister::Member& m = *at;
                const std::string path = full_path(m);
                // A member whose data is another's is refused on purpose (see TestModeNamesEachMemberAndItsDamage).
                if (seen[path] > 1 || !delvix::decode::member_decodable(contents.format, m) ||
                    delvix::lister::overlaps_another(contents, at.index()))
                    continue;
                SCOPED_TRACE(archive + ": " + path);
                RunResult oracle = run_capture(oracle::extractor_command(f.prefix, archive, path).argv, "/");
                std::string_view bytes = oracle.out;
                bool oracle_intact = oracle.status == 0 && bytes.size() == m.size &&
                                     (m.crc_bits == 32 ? delvix::lister::crc32_ieee(bytes) == m.crc
                                                       : delvix::lister::crc16_arc(bytes) == (m.crc & 0xFFFF));
                if (!oracle_intact) continue;
                RunResult fv = run_capture({FV_BIN, "-p", archive, path}, "/");
                EXPECT_EQ(fv.status, 0) << fv.err;
                EXPECT_TRUE(fv.out == oracle.out) << fv.out.size() << " bytes against " << oracle.out.size();
                ++f.compared;
            }
        }
        EXPECT_GT(f.compared, 0u) << f.extension;
    }
}

TEST(FvMembers, TestModeNamesEachMemberAndItsDamage) {
    const std::string dir = std::string(TESTS_DIR) + "/fixtures/archives/";
    std::string overlapping_copies = "OK     shared.txt\n";
    for (int i = 0; i < 40; ++i) overlapping_copies += "FAILED copy" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt: overlaps another member\n";
    overlapping_copies += "OK     own.txt\n";
    struct Case {
        const char* file;
        int status;
        const char* out;
    } cases[] = {
        {"lzma.zip", 0, "OK     long.txt\nOK     readme.txt\n"},
        {"ppmd.zip", 0, "OK     long.txt\nOK     nonl.txt\nOK     readme.txt\n"},
        {"enc.zip", 4, "OK     readme.txt\nFAILED secret.txt: encrypted\n"},
        {"trunc-mid.zip", 2,
         "OK     readme.txt\nOK     docs/readme.txt\nOK     docs/deep/er/notes.txt\nOK     after.txt\n"
         "OK     my file.txt\nOK     -dash.txt\nFAILED binary.dat: archive ends inside the member\n"
         "FAILED (archive): end of central directory not found; member data cut short\n"},
        {"notarchive.zip", 1, ""},
        // Stored members whose headers claim a multiple of 4 GiB more than the bytes before
        // the next header: those bytes are the member when their CRC matches, and only then.
        {"sizes-4gib.zip", 2,
         "OK     exact.txt\nOK     twice.txt\nFAILED plusone.txt: archive ends inside the member\n"
         "FAILED badcrc.txt: shorter than its header says\nFAILED deflated.txt: archive ends inside the member\n"
         "OK     last.txt\n"},
        // 40 more entries naming the data of shared.txt: it is decoded once, not 41 times.
        {"overlap.zip", 2, overlapping_copies.c_str()},
        {"overlap.zoo", 2, overlapping_copies.c_str()},
    };
    for (const Case& c : cases) {
        RunResult r = run_capture({FV_BIN, "-t", dir + c.file}, "/");
        EXPECT_EQ(r.status, c.status) << c.file;
        EXPECT_EQ(r.out, c.out) << c.file;
    }
    RunResult r = run_capture({FV_BIN, "-t", dir + "flipped.zip"}, "/");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("FAILED long.txt: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("OK     plain.txt\n"), std::string::npos) << r.out;
}

TEST(FvMembers, PrintTakesEitherSeparatorAndRefusesWhatItCannotGive) {
    const std::string all = std::string(TESTS_DIR) + "/fixtures/archives/all.zip";
    RunResult slash = run_capture({FV_BIN, "-p", all, "docs/deep/er/notes.txt"}, "/");
    RunResult backslash = run_capture({FV_BIN, "-p", all, "docs\\deep\\er\\notes.txt"}, "/");
    EXPECT_EQ(slash.status, 0);
    EXPECT_NE(slash.out.find("NEEDLE in capitals."), std::string::npos);
    EXPECT_EQ(backslash.out, slash.out);
    struct Case {
        std::string archive, member;
        int status;
    } cases[] = {
        {all, "no/such.txt", 1},
        {std::string(TESTS_DIR) + "/fixtures/archives/enc.zip", "secret.txt", 4},
        {std::string(TESTS_DIR) + "/fixtures/archives/flipped.zip", "long.txt", 2},
        {std::string(TESTS_DIR) + "/fixtures/archives/notarchive.zip", "x", 1},
        {std::string(TESTS_DIR) + "/fixtures/archives/overlap.zip", "copy07.txt", 2},
    };
    for (const Case& c : cases) {
        RunResult r = run_capture({FV_BIN, "-p", c.archive, c.member}, "/");
        EXPECT_EQ(r.status, c.status) << c.archive << " " << c.member;
        EXPECT_NE(r.err, "") << c.archive << " " << c.member;
    }
}

// -t and -p share one set of statuses: 0 all OK, 2 some member damaged, 4 some member that
// cannot be decoded here and none damaged, 1 no archive or a wrong command line.
TEST(FvMembers, TestAndPrintTellDamageFromWhatCannotBeDecoded) {
    TempDir t;
    const std::string archives = std::string(TESTS_DIR) + "/fixtures/archives/";
    auto le16 = [](const std::string& b, size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
    };
    // enc.zip with its readme.txt, the first member, damaged: one damaged, one encrypted.
    std::string damaged = read_file(archives + "enc.zip");
    damaged[30 + le16(damaged, 26) + le16(damaged, 28) + 1] ^= 0x55;
    write_file(t.path + "/damaged-and-encrypted.zip", damaged);
    // t.zip with a method number that nothing decodes, in every local and central header.
    std::string unknown = read_file(std::string(TESTS_DIR) + "/fixtures/real/t.zip");
    for (const auto& [signature, method_at] : {std::pair{"PK\x03\x04", 8}, std::pair{"PK\x01\x02", 10}})
        for (size_t at = unknown.find(signature); at != std::string::npos; at = unknown.find(signature, at + 4))
            unknown[at + method_at] = 77;
    write_file(t.path + "/unknown.zip", unknown);
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-t", archives + "all.zip"}, 0},
        {{"-t", archives + "enc.zip"}, 4},
        {{"-t", archives + "enc.arj"}, 4},
        {{"-t", t.path + "/unknown.zip"}, 4},
        {{"-t", t.path + "/damaged-and-encrypted.zip"}, 2},
        {{"-t", archives + "trunc-end.zip"}, 2},
        {{"-t", archives + "notarchive.zip"}, 1},
        {{"-p", archives + "enc.zip", "readme.txt"}, 0},
        {{"-p", archives + "enc.zip", "secret.txt"}, 4},
        {{"-p", t.path + "/unknown.zip", "t/t.txt"}, 4},
        {{"-p", t.path + "/damaged-and-encrypted.zip", "readme.txt"}, 2},
        {{"-p", archives + "enc.zip", "missing.txt"}, 1},
        {{"-p", archives + "notarchive.zip", "x"}, 1},
        {{"-t"}, 1},
        {{"-p", archives + "enc.zip"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {FV_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_capture(argv, "/");
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << "\n" << r.out << r.err;
    }
}

// Members larger than the one-call limit stream through a fixed buffer: a deflated member
// of 9 MiB made by zip prints as unzip prints it; cut short or with a flipped byte in its
// middle it fails.
TEST(FvMembers, LargeDeflatedMemberStreamsAsUnzipPrintsIt) {
    TempDir dir;
    std::string text;
    uint64_t state = 3;
    while (text.size() < (9u << 20)) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += "row " + std::to_string((state >> 33) % 100000) + ((state >> 40) % 6 ? " " : "\n");
    }
    write_file(dir.path + "/big.txt", text);
    ASSERT_EQ(run_capture({"zip", "-q", "-X", "-9", "big.zip", "big.txt"}, dir.path).status, 0);
    const std::string archive = dir.path + "/big.zip";
    RunResult fv = run_capture({FV_BIN, "-p", archive, "big.txt"}, "/");
    RunResult unzip = run_capture({"unzip", "-p", archive, "big.txt"}, "/");
    EXPECT_EQ(fv.status, 0) << fv.err;
    EXPECT_EQ(unzip.status, 0);
    EXPECT_TRUE(fv.out == text);
    EXPECT_TRUE(unzip.out == text);

    const std::string bytes = read_file(archive);
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    ASSERT_EQ(contents.members.size(), 1u);
    const delvix::lister::Member& m = contents.members[0];
    ASSERT_EQ(m.method_id, 8u);
    std::string flipped = bytes;
    flipped[m.data_offset + m.packed / 2] ^= 0x10;
    write_file(dir.path + "/flipped.zip", flipped);
    RunResult f = run_capture({FV_BIN, "-p", dir.path + "/flipped.zip", "big.txt"}, "/");
    EXPECT_EQ(f.status, 2);
    // The local header and the data up to the middle of the member, and no directory.
    write_file(dir.path + "/cut.zip", bytes.substr(0, m.data_offset + m.packed / 2));
    RunResult cut = run_capture({FV_BIN, "-t", dir.path + "/cut.zip"}, "/");
    EXPECT_EQ(cut.status, 2);
    EXPECT_NE(cut.out.find("FAILED big.txt: "), std::string::npos) << cut.out;
}

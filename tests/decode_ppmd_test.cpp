// ZIP's PPMd members (method 98) as 7-Zip writes them, decoded through the member reader
// as the search reads them, and damaged copies of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "decode/library_methods.h"
#include "decode/member_reader.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/test_support.h"

namespace {

using delvix::decode::MemberReader;
using delvix::decode::Piece;

const std::string ARCHIVE = std::string(TESTS_DIR) + "/fixtures/decode/ppmd.zip";
const std::string MODELS = std::string(TESTS_DIR) + "/fixtures/decode/ppmd_models.zip";

// What drain saw of one member. An empty failure means success only together with ended: a reader
// that keeps handing out pieces until the call cap also leaves failure empty, so tests check both.
struct Decoded {
    std::string out;
    std::string failure;
    bool pieces_ok = true;  // every piece held 1 to OUTPUT_PIECE bytes
    bool ended = false;     // within the cap on calls
};

// Takes a reader that was already opened, reads it to its end and closes it, so a caller must not
// use the reader afterwards. read_member gives false for a good end and for a failure alike;
// reader.failure tells the two apart.
Decoded drain(MemberReader& reader) {
    Decoded d;
    Piece piece;
    // The cap turns a reader that never finishes into a result with ended false, where an open
    // loop would hang the test run.
    for (int calls = 0; calls < 100000; ++calls) {
        if (!delvix::decode::read_member(reader, piece)) {
            d.ended = true;
            break;
        }
        // A piece of the wrong size is noted and reading goes on, so the caller can report it
        // under the member's name and still compare the output.
        if (piece.size == 0 || piece.size > delvix::decode::OUTPUT_PIECE) d.pieces_ok = false;
        d.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    }
    // Copied before the reader is closed, so the reason does not depend on what closing does to
    // the reader.
    d.failure = reader.failure;
    delvix::decode::close_member(reader);
    return d;
}

// The member is passed apart from the archive's bytes, so a test can change its packed length,
// size or CRC without editing the zip's own headers. A refusal while opening, such as a bad model
// header, is not checked here: it comes back as the failure text drain collects.
Decoded decode_in_memory(const std::string& archive, const delvix::lister::Member& member) {
    MemberReader reader;
    delvix::decode::open_member_in_memory(reader, archive, delvix::lister::ArchiveFormat::zip, member);
    return drain(reader);
}

// Gives a copy, which the damage tests change freely while contents stays as read. A missing name
// fails the test but returns an empty member, so the caller runs on; with duplicate names the
// first one wins.
delvix::lister::Member find_member(const delvix::lister::ArchiveContents& contents, const std::string& name) {
    for (const delvix::lister::Member& m : contents.members)
        if (m.name == name) return m;
    ADD_FAILURE() << "no member " << name;
    return delvix::lister::Member();
}

// The values here are the real order and MiB. The model header holds both less one, which is why
// the tests add 1 before they compare.
struct Fixture {
    const char* member;
    uint64_t size;
    unsigned order;
    unsigned memory_mib;
    unsigned restoration;  // 0 restart, 1 cut off
};

// What make-fixtures.sh packed; restart.txt and cutoff.txt fill their 1 MiB model.
constexpr Fixture FIXTURES[] = {
    {"o2.txt", 60000, 2, 1, 0},       {"mx1.txt", 60000, 4, 1, 0},      {"mx5.txt", 60000, 8, 1, 0},
    {"restart.txt", 60000, 16, 1, 0}, {"cutoff.txt", 60000, 16, 1, 1},  {"small.txt", 72, 12, 4, 1},
    {"run.txt", 170074, 12, 4, 1},    {"noise.bin", 24576, 12, 4, 1},
};

// Decodes the same member by separate routes and wants the same bytes from them: the member reader
// over the file, two outside extractors, and the bare decoder that is told no size.
TEST(Ppmd, MembersOfEachOrderAndRestorationDecodeAsTheArchiversExtractThem) {
    const std::string bytes = test_support::read_file(ARCHIVE);
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    ASSERT_TRUE(contents.complete);
    // With the counts equal and each row looked up by name below, a member added to the archive
    // without a row in the table fails here.
    ASSERT_EQ(contents.members.size(), std::size(FIXTURES));
    for (const Fixture& f : FIXTURES) {
        const delvix::lister::Member& m = find_member(contents, f.member);
        EXPECT_EQ(m.method_id, 98u) << f.member;
        EXPECT_EQ(m.size, f.size) << f.member;
        // The packed data opens with a 16-bit word, low byte first: order less 1 in the low 4
        // bits, MiB less 1 in the next 8, restoration in the top 4. small.txt has order 12, 4 MiB
        // and cut off, so 11 + (3 << 4) + (1 << 12) = 0x103B. The casts matter where char is
        // signed: a byte of 0x80 or more would otherwise extend its sign over the other fields.
        const unsigned fields = static_cast<unsigned char>(bytes[m.data_offset]) |
                                static_cast<unsigned char>(bytes[m.data_offset + 1]) << 8;
        EXPECT_EQ((fields & 15) + 1, f.order) << f.member;
        EXPECT_EQ(((fields >> 4) & 0xFF) + 1, f.memory_mib) << f.member;
        EXPECT_EQ(fields >> 12, f.restoration) << f.member;

        // From the archive file with pread, in the packed input's blocks.
        const int fd = open(ARCHIVE.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        MemberReader reader;
        // An EXPECT and no ASSERT, because an early return here would skip the close of fd below.
        EXPECT_TRUE(delvix::decode::open_member(reader, fd, bytes.size(), delvix::lister::ArchiveFormat::zip, m));
        const Decoded d = drain(reader);
        // Must follow drain, since the reader still takes its packed bytes from fd while it
        // decodes.
        close(fd);
        EXPECT_TRUE(d.ended && d.failure.empty()) << f.member << ": " << d.failure;
        EXPECT_TRUE(d.pieces_ok) << f.member;
        EXPECT_EQ(d.out.size(), f.size) << f.member;
        EXPECT_EQ(delvix::lister::crc32_ieee(d.out), m.crc) << f.member;
        for (std::vector<std::string> oracle : {std::vector<std::string>{"/usr/bin/7z", "e", "-so", ARCHIVE, f.member},
                                                std::vector<std::string>{"/usr/bin/bsdtar", "-xOf", ARCHIVE, f.member}}) {
            const test_support::RunResult extracted = test_support::run_capture(oracle, "/");
            EXPECT_EQ(extracted.status, 0) << oracle[0] << " " << f.member;
            // Compared as a bool so that a mismatch does not print both texts, up to 170,074 bytes
            // each.
            EXPECT_TRUE(extracted.out == d.out) << oracle[0] << " " << f.member;
        }

        // Without a size from the header (a streamed entry) the stream's end mark ends it.
        delvix::decode::PackedInput in;
        // The view starts at the model header, not after it, because open_zip_ppmd reads the two
        // bytes itself. It points into bytes, which outlives the decoder.
        delvix::decode::open_packed_memory(in, std::string_view(bytes).substr(m.data_offset, m.packed));
        delvix::decode::MethodParams params;
        params.size_known = false;
        delvix::decode::MethodDecoder decoder;
        std::string error;
        ASSERT_TRUE(delvix::decode::open_zip_ppmd(decoder, in, params, error)) << error;
        std::string unsized;
        Piece piece;
        delvix::decode::Step step;
        // The loop leaves the last step behind, so the check below can tell the end mark from a
        // failure.
        while ((step = delvix::decode::decoder_next(decoder, piece, error)) == delvix::decode::Step::more)
            unsized.append(reinterpret_cast<const char*>(piece.data), piece.size);
        delvix::decode::close_decoder(decoder);
        EXPECT_EQ(step, delvix::decode::Step::end) << f.member << ": " << error;
        EXPECT_TRUE(unsized == d.out) << f.member;
    }
}

// Overwrites the model header in place, low byte first: 0x3007 is written as 07 30. The archive's
// length and offsets stay the same, so m remains valid.
void set_fields(std::string& archive, const delvix::lister::Member& m, unsigned fields) {
    archive[m.data_offset] = static_cast<char>(fields & 0xFF);
    archive[m.data_offset + 1] = static_cast<char>(fields >> 8);
}

// Runs one damage at a time, either to the archive's bytes or to what the member's record says of
// them, and compares the reason given.
TEST(Ppmd, DamagedMembersFailWithTheirReason) {
    const std::string bytes = test_support::read_file(ARCHIVE);
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    struct Damage {
        const char* what;
        const char* member;
        std::function<void(std::string& archive, delvix::lister::Member& m)> change;
        const char* failure;  // nullptr: the member still passes; "": fails, whatever the reason
    };
    // The words for set_fields read as in the first test. mx5.txt is 0x0007 as packed (order 8, 1
    // MiB, restart), so 0x2007, 0x3007 and 0xF007 change the restoration alone, and 0x0008 asks
    // for order 9. 0x1FFB keeps small.txt's order 12 and cut off but asks for 0xFF + 1 = 256 MiB.
    // The CRC case flips the lowest bit of the header's value, hence 5866B21C against 5866B21D.
    const Damage cases[] = {
        {"no packed bytes", "cutoff.txt", [](std::string&, delvix::lister::Member& m) { m.packed = 0; }, "packed data ends early"},
        {"half the model header", "cutoff.txt", [](std::string&, delvix::lister::Member& m) { m.packed = 1; },
         "packed data ends early"},
        {"only the model header", "cutoff.txt", [](std::string&, delvix::lister::Member& m) { m.packed = 2; },
         "packed data ends early"},
        {"cut in the middle", "cutoff.txt", [](std::string&, delvix::lister::Member& m) { m.packed /= 2; },
         "packed data ends early"},
        {"cut 10 bytes short", "noise.bin", [](std::string&, delvix::lister::Member& m) { m.packed -= 10; },
         "packed data ends early"},
        {"order 1", "mx5.txt", [](std::string& a, delvix::lister::Member& m) { set_fields(a, m, 0x0000); },
         "bad PPMd header: order 1"},
        {"restoration method 3", "mx5.txt", [](std::string& a, delvix::lister::Member& m) { set_fields(a, m, 0x3007); },
         "bad PPMd header: restoration method 3"},
        {"restoration method 15", "mx5.txt", [](std::string& a, delvix::lister::Member& m) { set_fields(a, m, 0xF007); },
         "bad PPMd header: restoration method 15"},
        // Freezing the model is no method of revision 1's, nor one 7-Zip reads.
        {"restoration method 2", "mx5.txt", [](std::string& a, delvix::lister::Member& m) { set_fields(a, m, 0x2007); },
         "bad PPMd header: restoration method 2"},
        {"a range coder word no encoder writes", "mx5.txt",
         [](std::string& a, delvix::lister::Member& m) { a.replace(m.data_offset + 2, 4, 4, '\xFF'); }, "bad PPMd data"},
        {"the last byte changed", "cutoff.txt",
         [](std::string& a, delvix::lister::Member& m) { a[m.data_offset + m.packed - 1] ^= 0x5A; }, ""},
        {"the last byte dropped", "o2.txt", [](std::string&, delvix::lister::Member& m) { m.packed -= 1; },
         "packed data ends early"},
        // 72 bytes never fill a model, so its size does not change what they decode to.
        {"the largest model, 256 MiB", "small.txt", [](std::string& a, delvix::lister::Member& m) { set_fields(a, m, 0x1FFB); },
         nullptr},
        {"a model of another order", "mx5.txt", [](std::string& a, delvix::lister::Member& m) { set_fields(a, m, 0x0008); }, ""},
        {"a size one short", "mx1.txt", [](std::string&, delvix::lister::Member& m) { m.size -= 1; }, "longer than its header says"},
        {"a size one over", "mx1.txt", [](std::string&, delvix::lister::Member& m) { m.size += 1; }, "shorter than its header says"},
        {"another CRC", "run.txt", [](std::string&, delvix::lister::Member& m) { m.crc ^= 1; }, "CRC 5866B21C, header says 5866B21D"},
    };
    for (const Damage& c : cases) {
        // Fresh copies for each case, so that damages do not add up.
        std::string archive = bytes;
        delvix::lister::Member m = find_member(contents, c.member);
        c.change(archive, m);
        const Decoded d = decode_in_memory(archive, m);
        EXPECT_TRUE(d.ended) << c.what;
        if (!c.failure) {
            EXPECT_EQ(d.failure, "") << c.what;
        } else if (*c.failure) {
            EXPECT_EQ(d.failure, c.failure) << c.what;
        } else {
            // No fixed text is asked for here: wrong bytes may show as bad data, a wrong length or
            // a wrong CRC.
            EXPECT_NE(d.failure, "") << c.what;
        }
        // Holds for failing members too: with the size one short, the reader must report the extra
        // byte without handing it out.
        if (m.size_known) {
            EXPECT_LE(d.out.size(), m.size) << c.what;
        }
    }
}

// A byte inverted anywhere but in the range coder's last bytes (which the end mark can leave
// unread) changes what is decoded: the member fails, in time, and never runs past its size.
TEST(Ppmd, AnInvertedByteNeverPasses) {
    const std::string bytes = test_support::read_file(ARCHIVE);
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    for (const char* name : {"cutoff.txt", "restart.txt", "run.txt", "noise.bin", "small.txt"}) {
        const delvix::lister::Member& m = find_member(contents, name);
        // About 60 places spread over the member: 6,000 packed bytes give a step of 100. Below 60
        // the division gives 0, and the max keeps the loop moving.
        const uint64_t step = std::max<uint64_t>(1, m.packed / 60);
        // Starts at 2 to leave the model header alone and stops short of the last 4 bytes. Written
        // as at + 4 because packed - 4 would wrap around for a member under 4 bytes.
        for (uint64_t at = 2; at + 4 < m.packed; at += step) {
            std::string archive = bytes;
            archive[m.data_offset + at] = static_cast<char>(~archive[m.data_offset + at]);
            const Decoded d = decode_in_memory(archive, m);
            EXPECT_TRUE(d.ended) << name << " byte " << at;
            EXPECT_NE(d.failure, "") << name << " byte " << at;
            EXPECT_LE(d.out.size(), m.size) << name << " byte " << at;
        }
    }
}

// A cut anywhere is told as a cut, never passed off as the member.
TEST(Ppmd, EveryCutFailsAsACut) {
    const std::string bytes = test_support::read_file(ARCHIVE);
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    for (const char* name : {"cutoff.txt", "noise.bin"}) {
        const delvix::lister::Member whole = find_member(contents, name);
        // Starts with nothing kept and stops before the whole length, which would be no cut.
        for (uint64_t keep = 0; keep < whole.packed; keep += std::max<uint64_t>(1, whole.packed / 50)) {
            delvix::lister::Member m = whole;
            // Only the record is shortened. The rest of the real data still follows in bytes, so a
            // reader that went past packed would decode the member whole and fail this test.
            m.packed = keep;
            const Decoded d = decode_in_memory(bytes, m);
            EXPECT_TRUE(d.ended) << name << " cut to " << keep;
            EXPECT_EQ(d.failure, "packed data ends early") << name << " cut to " << keep;
        }
    }
}

// Has no size column, unlike Fixture: the output is measured against the size in the zip's own
// header.
struct Model {
    const char* member;
    unsigned order;
    unsigned memory_mib;
    unsigned restoration;  // 0 restart, 1 cut off
};

// What make-ppmd-fixtures.sh packed: the o8 members fill their model once each.
constexpr Model MODEL_FIXTURES[] = {
    {"o2.txt", 2, 1, 0},         {"o4.txt", 4, 2, 1},        {"o6.txt", 6, 1, 0},
    {"o16.txt", 16, 1, 1},       {"o8-restart.txt", 8, 1, 0}, {"o8-cutoff.txt", 8, 1, 1},
};

// Returns whatever was written even when 7z fails, so the caller's comparison still runs after the
// failure is reported.
std::string extract_with_7z(const std::string& archive, const std::string& member) {
    const test_support::RunResult r = test_support::run_capture({"/usr/bin/7z", "e", "-so", archive, member}, "/");
    EXPECT_EQ(r.status, 0) << member;
    return r.out;
}

TEST(Ppmd, ModelsOfEveryOrderAndSizeDecodeAs7ZipExtractsThem) {
    const std::string bytes = test_support::read_file(MODELS);
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    ASSERT_TRUE(contents.complete);
    ASSERT_EQ(contents.members.size(), std::size(MODEL_FIXTURES));
    for (const Model& f : MODEL_FIXTURES) {
        const delvix::lister::Member& m = find_member(contents, f.member);
        // Same layout as in the first archive: o4.txt, with order 4, 2 MiB and cut off, is 3 + (1
        // << 4) + (1 << 12) = 0x1013.
        const unsigned fields = static_cast<unsigned char>(bytes[m.data_offset]) |
                                static_cast<unsigned char>(bytes[m.data_offset + 1]) << 8;
        EXPECT_EQ((fields & 15) + 1, f.order) << f.member;
        EXPECT_EQ(((fields >> 4) & 0xFF) + 1, f.memory_mib) << f.member;
        EXPECT_EQ(fields >> 12, f.restoration) << f.member;
        const Decoded d = decode_in_memory(bytes, m);
        EXPECT_TRUE(d.ended && d.failure.empty()) << f.member << ": " << d.failure;
        EXPECT_EQ(d.out.size(), m.size) << f.member;
        EXPECT_TRUE(d.out == extract_with_7z(MODELS, f.member)) << f.member;
    }
}

// Text of random letters, the same on every run: at order 4 and up it fills a 1 MiB model
// again and again.
std::string random_words(size_t size, uint64_t seed) {
    std::string out;
    // The loop can pass size by 8 bytes at most: it may start one byte short and add a word of 8
    // letters and a separator. The spare 16 bytes cover that without a new allocation.
    out.reserve(size + 16);
    auto next = [&seed](unsigned bound) {
        // The product wraps modulo 2^64, which is well defined for unsigned values. The low bits
        // of such a generator repeat after short periods, so the top 31 are used. seed is the
        // function's own copy, held by reference so that it moves on with each call.
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>((seed >> 33) % bound);
    };
    while (out.size() < size) {
        // The length is drawn once, from 2 to 8, before the letters. Changing the order or number
        // of the draws changes all the text that follows.
        for (unsigned n = 2 + next(7); n > 0; --n) out += static_cast<char>('a' + next(26));
        out += next(9) == 0 ? '\n' : ' ';
    }
    // Cuts the last word or separator so that the length is exact.
    out.resize(size);
    return out;
}

// Members that restore their model a score of times, in both ways, made by 7z here.
TEST(Ppmd, LargeMembersRestoringTheirModelDecodeToTheirInput) {
    test_support::TempDir dir;
    const std::string input = random_words(1500000, 98);
    test_support::write_file(dir.path + "/words.txt", input);
    struct Made {
        const char* level;
        const char* method;
    };
    // The first two differ in the level alone: with order and memory named, the level is left to
    // pick how the model is restored. The third runs the higher level with order 16.
    for (const Made& made : {Made{"-mx=5", "-mm=PPMd:o=4:mem=1m"}, Made{"-mx=9", "-mm=PPMd:o=4:mem=1m"},
                             Made{"-mx=9", "-mm=PPMd:o=16:mem=1m"}}) {
        const std::string archive = dir.path + "/words.zip";
        // 7z's "a" command updates an archive that is already there, so the one from the round
        // before must go. In the first round there is none, and the failed removal does not
        // matter.
        std::remove(archive.c_str());
        // Runs inside the temporary directory so that the plain name words.txt finds the input.
        // -bso0 and -bsp0 silence the normal output and the progress.
        const test_support::RunResult r = test_support::run_capture(
            {"/usr/bin/7z", "a", "-bso0", "-bsp0", "-tzip", made.level, made.method, archive, "words.txt"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = test_support::read_file(archive);
        const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
        // Also guards the members[0] below.
        ASSERT_EQ(contents.members.size(), 1u);
        const Decoded d = decode_in_memory(bytes, contents.members[0]);
        EXPECT_TRUE(d.ended && d.failure.empty()) << made.method << " " << made.level << ": " << d.failure;
        // The input itself is at hand, so no outside extractor is needed to judge the output.
        EXPECT_TRUE(d.out == input) << made.method << " " << made.level;
    }
}

}  // namespace

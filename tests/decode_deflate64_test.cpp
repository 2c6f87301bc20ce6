#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/deflate64.h"
#include "decode/huffman.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/decode_test_support.h"
#include "tests/test_support.h"

namespace {

using delvix::decode::MethodDecoder;
using delvix::decode::MethodParams;
using delvix::decode::OUTPUT_PIECE;
using delvix::decode::PackedInput;
using delvix::decode::Piece;
using delvix::decode::Step;

std::string fixture_path(const std::string& name) { return test_support::decode_fixture_path(name); }

using test_support::Decoded;
using test_support::sized;

// Runs the decoder to its end: a damaged stream must end in time in proportion to what it
// made, and say the same when asked again.
Decoded run(PackedInput& in, const MethodParams& params) {
    return test_support::run_decoder(delvix::decode::open_deflate64, in, params, {.answer_again = true, .within_size = false});
}

Decoded decode(std::string_view packed, const MethodParams& params) {
    PackedInput in;
    delvix::decode::open_packed_memory(in, packed);
    return run(in, params);
}

Decoded decode(std::string_view packed) { return decode(packed, sized(0, false)); }

// The same from a file with pread, as the search reads members: the packed input comes in
// blocks, and the bit reader's refills cross from one to the next. A few bytes before the
// stream, as in an archive.
Decoded decode_from_file(std::string_view packed, const MethodParams& params) {
    test_support::TempDir dir;
    const std::string path = dir.path + "/packed";
    test_support::write_file(path, "PK.." + std::string(packed) + "trailing bytes");
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    PackedInput in;
    delvix::decode::open_packed_file(in, fd, 4, packed.size());
    Decoded d = run(in, params);
    close(fd);
    return d;
}

// ---------- streams written bit by bit, for what no encoder here makes ----------

using BitWriter = test_support::LsbBitWriter;

void stored_block(BitWriter& w, bool final, std::string_view data, uint32_t check_xor = 0xFFFF) {
    w.put(final, 1);
    w.put(0, 2);
    w.align();
    w.put(static_cast<uint32_t>(data.size()), 16);
    w.put(static_cast<uint32_t>(data.size()) ^ check_xor, 16);
    for (char c : data) w.put(static_cast<unsigned char>(c), 8);
}

void fixed_header(BitWriter& w, bool final) {
    w.put(final, 1);
    w.put(1, 2);
}

void fixed_symbol(BitWriter& w, unsigned symbol) {
    if (symbol < 144) w.put_code(0x30 + symbol, 8);
    else if (symbol < 256) w.put_code(0x190 + symbol - 144, 9);
    else if (symbol < 280) w.put_code(symbol - 256, 7);
    else w.put_code(0xC0 + symbol - 280, 8);
}

constexpr uint32_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr int LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint32_t DIST_BASE[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr int DIST_EXTRA[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// A match in a fixed block. Lengths past 258 need code 285; long_code asks for it for a
// shorter one too.
void fixed_match(BitWriter& w, uint32_t length, uint32_t distance, bool long_code = false) {
    int code = 28;
    if (!long_code && length <= 258)
        for (code = 27; LENGTH_BASE[code] > length; --code) {
        }
    fixed_symbol(w, 257 + code);
    w.put(length - LENGTH_BASE[code], LENGTH_EXTRA[code]);
    int dcode = 31;
    while (DIST_BASE[dcode] > distance) --dcode;
    w.put_code(dcode, 5);
    w.put(distance - DIST_BASE[dcode], DIST_EXTRA[dcode]);
}

// What a match adds to the expected output, byte by byte as the format defines it.
void expect_match(std::string& out, uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; ++i) out += out[out.size() - distance];
}

// A dynamic block header: all 19 code length code lengths, then the code length symbols
// (symbol, extra bits value) as given, right or wrong.
struct LengthSymbol {
    unsigned symbol;
    uint32_t extra = 0;
};

std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths) {
    std::vector<uint32_t> codes(lengths.size(), 0);
    uint32_t code = 0;
    for (int bits = 1; bits <= 15; ++bits) {
        for (size_t i = 0; i < lengths.size(); ++i)
            if (lengths[i] == bits) codes[i] = code++;
        code <<= 1;
    }
    return codes;
}

constexpr unsigned CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void dynamic_header(BitWriter& w, bool final, unsigned litlen_count, unsigned dist_count,
                    const std::vector<uint8_t>& code_length_lengths, const std::vector<LengthSymbol>& symbols) {
    w.put(final, 1);
    w.put(2, 2);
    w.put(litlen_count - 257, 5);
    w.put(dist_count - 1, 5);
    w.put(19 - 4, 4);
    for (unsigned s : CODE_LENGTH_ORDER) w.put(code_length_lengths[s], 3);
    const std::vector<uint32_t> codes = canonical_codes(code_length_lengths);
    for (const LengthSymbol& s : symbols) {
        w.put_code(codes[s.symbol], code_length_lengths[s.symbol]);
        if (s.symbol == 16) w.put(s.extra, 2);
        if (s.symbol == 17) w.put(s.extra, 3);
        if (s.symbol == 18) w.put(s.extra, 7);
    }
}

std::vector<uint8_t> code_lengths_with(std::initializer_list<std::pair<unsigned, uint8_t>> set) {
    std::vector<uint8_t> lengths(19, 0);
    for (auto [symbol, length] : set) lengths[symbol] = length;
    return lengths;
}

// The shared table builder: codes longer than the root go to sub-tables, each of which grows
// the entry vector while the root entry that links to it is being set.
TEST(HuffmanTable, CodesInManySubTablesDecode) {
    std::vector<uint8_t> lengths(2, 2);  // 00 and 01, then 128 codes of 9 bits from 100000000
    lengths.resize(130, 9);
    delvix::decode::HuffmanTable table;
    ASSERT_TRUE(delvix::decode::build_canonical(table, lengths.data(), lengths.size(), true, 4));
    const std::vector<uint32_t> codes = canonical_codes(lengths);
    BitWriter w;
    for (size_t i = 0; i < lengths.size(); ++i) w.put_code(codes[i], lengths[i]);
    w.put_code(0x1FF, 9);  // in the code space that no symbol has
    const std::string bytes = w.finish();
    PackedInput in;
    delvix::decode::open_packed_memory(in, bytes);
    delvix::decode::LsbBitReader r;
    delvix::decode::start_bits(r, in);
    for (size_t i = 0; i < lengths.size(); ++i) ASSERT_EQ(delvix::decode::decode_symbol(table, r), int(i));
    EXPECT_EQ(delvix::decode::decode_symbol(table, r), -1);
}

// ---------- hand-made streams: the parts of Deflate64 that 7-Zip's encoder never writes ----------

TEST(Deflate64, LengthCode285AndTheFarDistanceCodes) {
    struct Case {
        const char* name;
        std::string packed;
        std::string expected;
    };
    std::vector<Case> cases;
    {  // code 285 at its longest, at distance 1 and 2
        BitWriter w;
        std::string out = "xy";
        fixed_header(w, true);
        fixed_symbol(w, 'x');
        fixed_symbol(w, 'y');
        fixed_match(w, 65538, 1);
        expect_match(out, 65538, 1);
        fixed_match(w, 65538, 2);
        expect_match(out, 65538, 2);
        fixed_symbol(w, 256);
        cases.push_back({"285 longest", w.finish(), out});
    }
    {  // code 285 with no extra bits set: length 3; and 258 written with 285 instead of 284
        BitWriter w;
        std::string out = "abc";
        fixed_header(w, true);
        for (char c : out) fixed_symbol(w, static_cast<unsigned char>(c));
        fixed_match(w, 3, 3, true);
        expect_match(out, 3, 3);
        fixed_match(w, 258, 5, true);
        expect_match(out, 258, 5);
        fixed_match(w, 258, 7);  // 284 with all five extra bits: 258 in Deflate64 too
        expect_match(out, 258, 7);
        fixed_symbol(w, 256);
        cases.push_back({"285 short", w.finish(), out});
    }
    {  // distance codes 30 and 31 over a stored history, up to the full 65536
        BitWriter w;
        std::string out;
        for (uint32_t i = 0; i < 65536; ++i) out += static_cast<char>('a' + (i * 7 + i / 251) % 26);
        stored_block(w, false, std::string_view(out).substr(0, 65535));
        stored_block(w, false, std::string_view(out).substr(65535));
        fixed_header(w, true);
        for (uint32_t distance : {32769u, 40000u, 49152u, 49153u, 60000u, 65535u, 65536u}) {
            fixed_match(w, 300, distance);
            expect_match(out, 300, distance);
        }
        fixed_match(w, 65538, 65536);  // a longest match from the farthest back
        expect_match(out, 65538, 65536);
        fixed_symbol(w, 256);
        cases.push_back({"distances 30 and 31", w.finish(), out});
    }
    for (const Case& c : cases) {
        Decoded d = decode(c.packed, sized(c.expected.size()));
        EXPECT_EQ(d.step, Step::end) << c.name << ": " << d.error;
        EXPECT_TRUE(d.pieces_ok) << c.name;
        EXPECT_EQ(d.out.size(), c.expected.size()) << c.name;
        EXPECT_TRUE(d.out == c.expected) << c.name;
    }
}

// A long stream of random literals, matches (every length code, every distance code, lengths
// up to 65538) and stored blocks, so that the window slides many times under long matches.
TEST(Deflate64, RandomTokensAcrossManyWindowSlides) {
    uint64_t state = 12345;
    auto random = [&](uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>((state >> 33) % bound);
    };
    size_t longest_packed = 0;
    for (int round = 0; round < 4; ++round) {
        // Odd rounds store one block in two and make few long matches: a long packed stream.
        const uint32_t stored_odds = round % 2 ? 2 : 5;
        const uint32_t long_odds = round % 2 ? 100 : 8;
        BitWriter w;
        std::string out;
        const size_t target = 1500000 + 500000 * static_cast<size_t>(round);
        for (;;) {
            const bool final = out.size() >= target;
            if (random(stored_odds) == 0) {
                std::string data;
                const uint32_t size = random(4) == 0 ? 0 : random(65536);
                for (uint32_t i = 0; i < size; ++i) data += static_cast<char>('A' + random(20));
                stored_block(w, final, data);
                out += data;
                if (final) break;
                continue;
            }
            fixed_header(w, final);
            const int tokens = 1 + static_cast<int>(random(300));
            for (int t = 0; t < tokens; ++t) {
                if (out.empty() || random(3) == 0) {
                    const unsigned char c = static_cast<unsigned char>(random(256));
                    fixed_symbol(w, c);
                    out += static_cast<char>(c);
                    continue;
                }
                const uint32_t reach = static_cast<uint32_t>(std::min<size_t>(out.size(), 65536));
                uint32_t distance = 1 + random(reach);
                if (random(4) == 0) distance = reach - random(std::min<uint32_t>(reach, 20));
                if (random(4) == 0) distance = 1 + random(std::min<uint32_t>(reach, 20));
                uint32_t length = 3 + random(300);
                if (random(long_odds) == 0) length = 3 + random(65536);
                if (random(2 * long_odds) == 0) length = 65538;
                fixed_match(w, length, distance, random(10) == 0);
                expect_match(out, length, distance);
            }
            fixed_symbol(w, 256);
            if (final) break;
        }
        const std::string packed = w.finish();
        Decoded d = decode(packed, sized(out.size()));
        EXPECT_EQ(d.step, Step::end) << round << ": " << d.error;
        EXPECT_TRUE(d.pieces_ok) << round;
        EXPECT_EQ(d.out.size(), out.size()) << round;
        EXPECT_TRUE(d.out == out) << round;
        Decoded from_file = decode_from_file(packed, sized(out.size()));
        EXPECT_EQ(from_file.step, Step::end) << round << ": " << from_file.error;
        EXPECT_TRUE(from_file.out == out) << round;
        longest_packed = std::max(longest_packed, packed.size());
    }
    EXPECT_GT(longest_packed, 4 * delvix::decode::PACKED_BLOCK);
}

TEST(Deflate64, DynamicBlockWrittenByHand) {
    // Code length code: 18 is 0, 0 is 10, 1 is 11. Literal/length lengths: 1 for 'a' (97) and
    // for the end of block, 0 for the rest; one distance code, of length 0 (no matches).
    BitWriter w;
    dynamic_header(w, true, 257, 1, code_lengths_with({{0, 2}, {1, 2}, {18, 1}}),
                   {{18, 97 - 11}, {1}, {18, 138 - 11}, {18, 20 - 11}, {1}, {0}});
    w.put_code(0, 1);  // 'a' is code 0, the end of block code 1
    w.put_code(0, 1);
    w.put_code(0, 1);
    w.put_code(1, 1);
    Decoded d = decode(w.finish());
    EXPECT_EQ(d.step, Step::end) << d.error;
    EXPECT_EQ(d.out, "aaa");
}

// ---------- damage that each check must catch ----------

TEST(Deflate64, DamagedStreamsFailWithAReason) {
    struct Case {
        const char* name;
        std::string packed;
        const char* error;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, BitWriter& w, const char* error) { cases.push_back({name, w.finish(), error}); };
    {
        BitWriter w;
        w.put(1, 1);
        w.put(3, 2);
        add("block type 3", w, "invalid block type");
    }
    {
        BitWriter w;
        stored_block(w, true, "abc", 0xFFFE);
        add("stored LEN and NLEN disagree", w, "stored block length and its complement disagree");
    }
    {
        BitWriter w;
        stored_block(w, true, "");
        w.bytes.resize(3);
        add("stored header cut", w, "packed data ends early");
    }
    {
        BitWriter w;
        stored_block(w, true, "abcdef");
        w.bytes.resize(w.bytes.size() - 2);
        add("stored data cut", w, "packed data ends early");
    }
    {
        BitWriter w;
        fixed_header(w, true);
        fixed_symbol(w, 'a');
        fixed_match(w, 3, 2);
        fixed_symbol(w, 256);
        add("distance before the output", w, "distance reaches before the start of the output");
    }
    {
        BitWriter w;
        fixed_header(w, true);
        fixed_match(w, 3, 1);
        fixed_symbol(w, 256);
        add("match first of all", w, "distance reaches before the start of the output");
    }
    {
        BitWriter w;
        fixed_header(w, true);
        fixed_symbol(w, 'a');
        fixed_symbol(w, 286);
        add("literal/length 286", w, "invalid length code");
    }
    {
        BitWriter w;
        fixed_header(w, true);
        fixed_symbol(w, 'a');
        fixed_symbol(w, 287);
        add("literal/length 287", w, "invalid length code");
    }
    {
        BitWriter w;
        fixed_header(w, false);
        fixed_symbol(w, 'a');
        fixed_symbol(w, 256);
        add("no final block", w, "packed data ends early");
    }
    {
        BitWriter w;
        dynamic_header(w, true, 257, 1, std::vector<uint8_t>(19, 1), {});
        add("code length code over-subscribed", w, "over-subscribed code length code");
    }
    {
        BitWriter w;
        dynamic_header(w, true, 257, 1, code_lengths_with({{16, 1}, {17, 1}}), {{16, 0}});
        add("repeat first", w, "code length repeat with no length before it");
    }
    {
        BitWriter w;
        dynamic_header(w, true, 257, 1, code_lengths_with({{0, 1}, {18, 1}}), {{18, 127}, {18, 127}});
        w.put(0, 32);
        add("zeros past the count", w, "code lengths run past their count");
    }
    {
        BitWriter w;
        dynamic_header(w, true, 257, 1, code_lengths_with({{0, 1}, {18, 1}}), {{18, 127}, {18, 109}});
        w.put(0, 32);
        add("no end of block", w, "no end-of-block code");
    }
    {
        BitWriter w;
        dynamic_header(w, true, 257, 1, code_lengths_with({{1, 1}, {18, 1}}),
                       {{1}, {1}, {18, 127}, {18, 105}, {1}, {1}});
        w.put(0, 32);
        add("literal/length code over-subscribed", w, "over-subscribed literal/length code");
    }
    {
        BitWriter w;
        dynamic_header(w, true, 257, 3, code_lengths_with({{1, 1}, {18, 1}}),
                       {{1}, {18, 127}, {18, 106}, {1}, {1}, {1}, {1}});
        w.put(0, 32);
        add("distance code over-subscribed", w, "over-subscribed distance code");
    }
    {
        BitWriter w;
        dynamic_header(w, true, 257, 1, code_lengths_with({{0, 2}}), {});
        w.put(3, 2);  // no code has these bits
        w.put(0, 32);
        add("no such code length code", w, "invalid code length code");
    }
    {  // 'a' and the end of block have codes 00 and 01 of an incomplete code: 11 is damage
        BitWriter w;
        dynamic_header(w, true, 257, 1, code_lengths_with({{0, 2}, {2, 2}, {18, 1}}),
                       {{18, 97 - 11}, {2}, {18, 138 - 11}, {18, 20 - 11}, {2}, {0}});
        w.put_code(0, 2);
        w.put_code(3, 2);
        w.put(0, 32);
        add("no such literal/length code", w, "invalid literal/length code");
    }
    {  // literal 0, the end of block and length 257 have codes 00, 01, 10; no distance has one
        BitWriter w;
        dynamic_header(w, true, 258, 1, code_lengths_with({{0, 2}, {2, 2}, {18, 1}}),
                       {{2}, {18, 138 - 11}, {18, 117 - 11}, {2}, {2}, {0}});
        w.put_code(0, 2);
        w.put_code(2, 2);
        w.put(0, 32);
        add("no distance code", w, "invalid distance code");
    }
    for (const Case& c : cases) {
        Decoded d = decode(c.packed);
        EXPECT_EQ(d.step, Step::failed) << c.name;
        EXPECT_EQ(d.error, c.error) << c.name;
    }
}

TEST(Deflate64, OutputLongerThanTheHeaderSays) {
    BitWriter w;
    fixed_header(w, true);
    fixed_symbol(w, 'z');
    for (int i = 0; i < 20; ++i) fixed_match(w, 65538, 1);
    fixed_symbol(w, 256);
    const std::string packed = w.finish();
    const uint64_t full = 1 + 20 * 65538;
    EXPECT_EQ(decode(packed, sized(full)).step, Step::end);
    Decoded d = decode(packed, sized(full - 1));
    EXPECT_EQ(d.step, Step::failed);
    EXPECT_EQ(d.error, "longer than its header");
    EXPECT_LE(d.out.size(), full);
    EXPECT_EQ(decode(packed, sized(100)).error, "longer than its header");
    EXPECT_EQ(decode(packed, sized(0, false)).step, Step::end);  // no size to hold it to
}

// ---------- archives made by 7-Zip (method 9) and zip (method 8) ----------

struct FixtureMember {
    std::string archive;
    delvix::lister::Member member;
    std::string packed;
};

std::vector<FixtureMember> fixture_members(const std::string& archive) {
    std::vector<FixtureMember> out;
    const std::string bytes = test_support::read_file(fixture_path(archive));
    delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
    EXPECT_TRUE(contents.complete) << archive;
    for (const delvix::lister::Member& m : contents.members)
        out.push_back({archive, m, bytes.substr(m.data_offset, m.packed)});
    return out;
}

struct ArchiveRow {
    const char* archive;
    const char* member;
    unsigned method_id;
    uint64_t size;
};

// What make-fixtures.sh packed (tests/fixtures/decode/README.md says how each stream looks).
constexpr ArchiveRow ARCHIVES[] = {
    {"7z_Deflate64.zip", "fox.txt", 9, 2200},
    {"deflate64_text.zip", "text.txt", 9, 327680},
    {"deflate64_runs.zip", "run.txt", 9, 170074},
    {"deflate64_runs.zip", "small.txt", 9, 72},
    {"deflate64_stored.zip", "noise.bin", 9, 24576},
    {"deflate_plain.zip", "plain.txt", 8, 61440},
};

TEST(Deflate64, ArchivesDecodeAsSevenZipExtractsThem) {
    for (const ArchiveRow& row : ARCHIVES) {
        bool seen = false;
        for (const FixtureMember& f : fixture_members(row.archive)) {
            if (f.member.name != row.member) continue;
            seen = true;
            EXPECT_EQ(f.member.method_id, row.method_id) << row.member;
            EXPECT_EQ(f.member.size, row.size) << row.member;
            // From the archive file with pread, as the search reads members.
            const int fd = open(fixture_path(row.archive).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            PackedInput in;
            delvix::decode::open_packed_file(in, fd, f.member.data_offset, f.member.packed);
            Decoded d = run(in, sized(f.member.size));
            close(fd);
            EXPECT_EQ(d.step, Step::end) << row.member << ": " << d.error;
            EXPECT_TRUE(d.pieces_ok) << row.member;
            EXPECT_EQ(d.out.size(), row.size) << row.member;
            EXPECT_EQ(delvix::lister::crc32_ieee(d.out), f.member.crc) << row.member;
            test_support::RunResult extracted =
                test_support::run_capture({"/usr/bin/7z", "e", "-so", fixture_path(row.archive), row.member}, "/");
            EXPECT_EQ(extracted.status, 0) << row.member;
            EXPECT_TRUE(d.out == extracted.out) << row.member;
            // And from memory, where every refill takes eight bytes until the very end.
            Decoded m = decode(f.packed, sized(f.member.size));
            EXPECT_EQ(m.step, Step::end) << row.member;
            EXPECT_TRUE(m.out == d.out) << row.member;
        }
        EXPECT_TRUE(seen) << row.archive << " " << row.member;
    }
}

// zlib's streams never use length 258 here (the text has no repeats that long), and are
// then Deflate64 streams too: stored, fixed and dynamic blocks at every level.
std::string raw_deflate(const std::string& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Deflate64, PlainDeflateWithoutLength258DecodesTheSame) {
    // 300 KB of random words: no repeat anywhere near 258 bytes long.
    static const char* const WORDS[] = {"needle", "haystack", "archive", "member", "window", "match",
                                        "length", "distance", "literal", "block", "table", "code",
                                        "stream", "header", "deflate", "history", "output", "piece"};
    uint64_t state = 77;
    std::string data;
    while (data.size() < 300000) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        data += WORDS[(state >> 33) % std::size(WORDS)];
        data += (state >> 40) % 9 == 0 ? '\n' : ' ';
    }
    struct Row {
        int level;
        int strategy;
    };
    for (Row row : {Row{0, Z_DEFAULT_STRATEGY}, Row{1, Z_DEFAULT_STRATEGY}, Row{6, Z_DEFAULT_STRATEGY},
                    Row{9, Z_DEFAULT_STRATEGY}, Row{9, Z_FIXED}, Row{6, Z_HUFFMAN_ONLY}, Row{6, Z_FILTERED}}) {
        const std::string packed = raw_deflate(data, row.level, row.strategy);
        for (bool file : {false, true}) {
            Decoded d = file ? decode_from_file(packed, sized(data.size())) : decode(packed, sized(data.size()));
            EXPECT_EQ(d.step, Step::end) << row.level << "/" << row.strategy << ": " << d.error;
            EXPECT_TRUE(d.out == data) << row.level << "/" << row.strategy << (file ? " from a file" : "");
        }
    }
}

// ---------- damaged fixtures: failed or other output, never a crash or a hang ----------

TEST(Deflate64, TruncatedAndBitFlippedFixturesNeverPass) {
    std::vector<FixtureMember> members;
    for (const char* archive : {"7z_Deflate64.zip", "deflate64_text.zip", "deflate64_runs.zip",
                                "deflate64_stored.zip", "deflate_plain.zip"})
        for (FixtureMember& f : fixture_members(archive)) members.push_back(std::move(f));
    ASSERT_EQ(members.size(), 6u);
    for (const FixtureMember& f : members) {
        const std::string& packed = f.packed;
        const std::string original = decode(packed, sized(f.member.size)).out;
        ASSERT_EQ(delvix::lister::crc32_ieee(original), f.member.crc) << f.member.name;
        const size_t n = packed.size();

        for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, n / 3, n / 2, n - 2, n - 1}) {
            if (cut >= n) continue;
            Decoded d = decode(std::string_view(packed).substr(0, cut), sized(f.member.size));
            EXPECT_EQ(d.step, Step::failed) << f.member.name << " cut at " << cut;
            EXPECT_EQ(d.error, "packed data ends early") << f.member.name << " cut at " << cut;
        }

        // Some 300 bits spread over the stream, more of them in its first bytes, where the
        // block header and its code lengths are.
        std::vector<size_t> flips;
        for (size_t bit = 0; bit < std::min<size_t>(n * 8, 600); bit += 3) flips.push_back(bit);
        for (size_t k = 0; k < 100; ++k) flips.push_back((k * 7919 * 8 + k % 8) % (n * 8));
        size_t unchanged = 0;  // flips that decode to the very same bytes
        for (size_t bit : flips) {
            std::string damaged = packed;
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            for (bool size_known : {true, false}) {
                Decoded d = decode(damaged, sized(f.member.size, size_known));
                ASSERT_NE(d.step, Step::more) << f.member.name << " bit " << bit;  // ended within the cap
                if (size_known && d.step == Step::end && d.out == original) ++unchanged;
                if (d.step == Step::end && size_known) {
                    EXPECT_LE(d.out.size(), f.member.size) << f.member.name << " bit " << bit;
                }
            }
        }
        // A flip can change nothing that is decoded: the unused bits after the final block,
        // a distance of 1 turned into 2 inside a run of one byte. Most must be caught.
        EXPECT_LT(unchanged * 4, flips.size()) << f.member.name;
    }
}

}  // namespace

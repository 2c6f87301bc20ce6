#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decode/arc_methods.h"
#include "decode/arc_rle.h"
#include "decode/library_methods.h"
#include "decode/lzh_methods.h"
#include "decode/method_table.h"
#include "decode/pak_methods.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/decode_test_support.h"
#include "tests/test_support.h"

namespace {

using namespace delvix::decode;

// The archives of tests/fixtures/decode/ (see make-arc-fixtures.sh there), or another
// folder of tests/ when the name holds one.
std::string fixture(const std::string& name) {
    return std::string(TESTS_DIR) + (name.find('/') == std::string::npos ? "/fixtures/decode/" : "/") + name;
}

constexpr const char* NOMARCH = "/usr/bin/nomarch";
constexpr const char* UNAR = "/usr/bin/unar";

bool have_nomarch() { return access(NOMARCH, X_OK) == 0; }
bool have_unar() { return access(UNAR, X_OK) == 0; }

// The decoder for a member, the way the caller picks it: from the table of methods.
OpenDecoder decoder_of(delvix::lister::ArchiveFormat format, const delvix::lister::Member& m) {
    delvix::decode::MethodParams params;
    return delvix::decode::method_open(format, m, params);
}

OpenDecoder arc_decoder_for(unsigned method) {
    delvix::lister::Member m;
    m.method_id = method;
    return decoder_of(delvix::lister::ArchiveFormat::arc, m);
}

using test_support::Decoded;

// Runs a decoder to its end. Every call must give at least one byte or stop, so the calls
// are bounded by the output, and the output by the size given (or by max_out).
Decoded run_decoder(OpenDecoder open, PackedInput& in, uint64_t size, bool size_known = true,
                    uint64_t max_out = 64u << 20) {
    return test_support::run_decoder(open, in, test_support::sized(size, size_known), {.max_out = max_out});
}

Decoded decode_bytes(OpenDecoder open, const std::string& packed, uint64_t size, bool size_known = true) {
    PackedInput in;
    open_packed_memory(in, packed);
    return run_decoder(open, in, size, size_known);
}

// A member read from the archive file itself, as the caller does it.
Decoded decode_member(const std::string& path, delvix::lister::ArchiveFormat format, const delvix::lister::Member& m) {
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    PackedInput in;
    open_packed_file(in, fd, m.data_offset, m.packed);
    Decoded d = run_decoder(decoder_of(format, m), in, m.size);
    close(fd);
    return d;
}

std::string packed_of(const std::string& archive, const delvix::lister::Member& m) {
    return archive.substr(static_cast<size_t>(m.data_offset), static_cast<size_t>(m.packed));
}

// The 11,357 bytes every LICENSE member holds, from the stored copy.
const std::string& license() {
    static const std::string text = [] {
        std::string arc = test_support::read_file(fixture("arc-store.arc"));
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(arc);
        return packed_of(arc, c.members.at(0));
    }();
    return text;
}

std::optional<delvix::lister::Member> find_member(const delvix::lister::ArchiveContents& c, const std::string& name) {
    for (const auto& m : c.members) {
        if (m.name == name) return m;
    }
    return std::nullopt;
}

// The only member of an archive, as unar prints it (unar fails on several members to stdout).
std::string unar_print(const std::string& archive) {
    test_support::RunResult r = test_support::run_capture({UNAR, "-q", "-o", "-", archive}, "/tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string nomarch_print(const std::string& archive, const std::string& name) {
    test_support::RunResult r = test_support::run_capture({NOMARCH, "-U", "-p", archive, name}, "/tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(ArcDecoders, DispatcherCoversMethodsThreeToNine) {
    const struct {
        unsigned method;
        OpenDecoder open;
    } cases[] = {
        {0, nullptr}, {1, open_stored}, {2, open_stored},  // the end mark, and stored
        {3, open_arc_packed}, {4, open_arc_squeezed}, {5, open_arc_crunched5}, {6, open_arc_crunched6},
        {7, open_arc_crunched7}, {8, open_arc_crunched8}, {9, open_arc_squashed},
        {10, open_pak_crushed}, {11, open_pak_distilled},  // PAK's, whichever program wrote the 10
        {12, nullptr}, {255, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(arc_decoder_for(c.method), c.open) << c.method;
}

std::string expand(const std::string& in, size_t room) {
    RleStage stage;
    std::string out;
    size_t pos = 0;
    std::vector<unsigned char> buf(room);
    for (int calls = 0; calls < 100000; ++calls) {
        size_t used = 0;
        size_t n = rle_expand(stage, reinterpret_cast<const unsigned char*>(in.data()) + pos, in.size() - pos, used,
                              buf.data(), room);
        EXPECT_LE(n, room);
        pos += used;
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        if (n == 0 && used == 0) return out;
    }
    ADD_FAILURE() << "the RLE step does not stop";
    return out;
}

TEST(ArcRle, Table) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"A\x90\x05", "AAAAA"},
        {"A\x90\x01", "A"},                       // a count of 1: no more repeats
        {"A\x90\x02", "AA"},
        {std::string("\x90\x00", 2), "\x90"},     // a literal 90h
        {std::string("\x90\x00\x90\x03", 4), "\x90\x90\x90"},  // a run after it repeats 90h
        {std::string("x\x90\x00y", 4), "x\x90y"},
        {"\x90\x04", std::string(3, '\0')},       // a run before any byte repeats 0
        {"A\x90", "A"},                           // a marker cut off at the end
        {"A\x90\xFF" "B", std::string(255, 'A') + "B"},
        {"A\x90\x03\x90\x03", "AAAAA"},           // a run of a run's byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand(c.in, 4096), c.out) << c.in;
        EXPECT_EQ(expand(c.in, 1), c.out) << c.in;  // a room of one byte gives the same
        EXPECT_EQ(expand(c.in, 3), c.out) << c.in;
    }
}

// Every LICENSE member decodes to the stored copy, with the header's size and CRC.
TEST(ArcDecoders, LicenseInEveryFormat) {
    const struct {
        const char* file;
        unsigned method;
    } cases[] = {
        {"arc-crunch.arc", 8},  {"arc-crunch2.arc", 8},          {"arc-squashed.arc", 9},
        {"pak-license_crunched.pak", 8}, {"pak-license_squashed.pak", 9}, {"zoo-default.zoo", 1},
    };
    ASSERT_EQ(license().size(), 11357u);
    ASSERT_EQ(delvix::lister::crc16_arc(license()), 0xB065);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        delvix::lister::ArchiveContents contents = delvix::lister::read_archive_file(fixture(c.file));
        ASSERT_EQ(contents.members.size(), 1u);
        const delvix::lister::Member& m = contents.members[0];
        EXPECT_EQ(m.method_id, c.method);
        EXPECT_EQ(m.crc, 0xB065u);
        Decoded d = decode_member(fixture(c.file), contents.format, m);
        ASSERT_TRUE(d.opened) << d.error;
        EXPECT_EQ(d.step, Step::end) << d.error;
        EXPECT_EQ(d.out.size(), m.size);
        EXPECT_EQ(delvix::lister::crc16_arc(d.out), m.crc);
        EXPECT_TRUE(d.out == license());
    }
}

// Stored members are copied: the stored decoder, and their bytes are the data.
TEST(ArcDecoders, StoredMembersAreCopied) {
    const struct {
        const char* file;
        const char* member;
    } cases[] = {
        {"arc-store.arc", "LICENSE"},
        {"fixtures/real/t.arc", "t.txt"}, {"fixtures/real/t.arc", "t2.txt"},
        {"fixtures/real/t.zoo", "t.txt"}, {"fixtures/real/t.zoo", "t2.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.member);
        std::string bytes = test_support::read_file(fixture(c.file));
        delvix::lister::ArchiveContents contents = delvix::lister::read_archive(bytes);
        const std::optional<delvix::lister::Member> m = find_member(contents, c.member);
        ASSERT_TRUE(m);
        EXPECT_EQ(decoder_of(contents.format, *m), open_stored);
        EXPECT_EQ(m->packed, m->size);
        EXPECT_EQ(delvix::lister::crc16_arc(packed_of(bytes, *m)), m->crc);
    }
    // ZOO's method 2 is LHA's lh5 stream.
    delvix::lister::ArchiveContents nested = delvix::lister::read_archive_file(fixture("lister_fixtures/nested.zoo"));
    const std::optional<delvix::lister::Member> lh5 = find_member(nested, "fox.txt");
    ASSERT_TRUE(lh5);
    EXPECT_EQ(lh5->method_id, 2u);
    EXPECT_EQ(decoder_of(nested.format, *lh5), open_zoo_lh5);
}

// Members made by the real arc 5.21 and the CP/M archive: the header's CRC, and nomarch's
// output for the same member.
TEST(ArcDecoders, MembersMatchTheHeaderAndNomarch) {
    const struct {
        std::string path;
        const char* member;
        unsigned method;
    } cases[] = {
        {fixture("arc-cpm.arc"), "DDTZ.COM", 4},
        {fixture("arc-cpm.arc"), "READ.COM", 3},
        {fixture("arc-made.arc"), "runs.bin", 3},  // runs past 255, literal 90h bytes
        {fixture("arc-made.arc"), "skew.bin", 4},   // arc 5.21q cuts off the end code of
        {fixture("arc-made.arc"), "clear.txt", 4},  // what it squeezes; DDTZ.COM has it whole
        {fixture("arc-made-squash.arc"), "skew.bin", 9},
        {fixture("arc-made-squash.arc"), "runs.bin", 3},
        {fixture("arc-made-reset.arc"), "reset.txt", 8},  // a table clear in the middle of a group
        {fixture("arc-made-tail.arc"), "zeros.bin", 4},   // its last run written twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.member);
        delvix::lister::ArchiveContents contents = delvix::lister::read_archive_file(c.path);
        const std::optional<delvix::lister::Member> m = find_member(contents, c.member);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->method_id, c.method);
        Decoded d = decode_member(c.path, contents.format, *m);
        ASSERT_TRUE(d.opened) << d.error;
        EXPECT_EQ(d.step, Step::end) << d.error;
        EXPECT_EQ(d.out.size(), m->size);
        EXPECT_EQ(delvix::lister::crc16_arc(d.out), m->crc);
        if (have_nomarch()) {
            EXPECT_TRUE(d.out == nomarch_print(c.path, c.member));
        }
    }
}

// ZOO's LZW as zoo writes it: codes of 9 to 13 bits end to end, low bits first, a clear
// first and whenever the table is full, the end code last.
std::string zoo_lzw(const std::string& data) {
    constexpr unsigned CLEAR = 256, END = 257, FIRST = 258, MOST = 8192;
    std::string out;
    uint64_t acc = 0;
    int bits = 0;
    unsigned reader_free = FIRST;  // what the reader's table holds when it reads the next code
    bool reader_first = true;
    auto put = [&](unsigned code) {
        int width = 9;
        while (width < 13 && reader_free >= (1u << width)) ++width;
        acc |= static_cast<uint64_t>(code) << bits;
        bits += width;
        while (bits >= 8) {
            out += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
        if (code == CLEAR) {
            reader_free = FIRST;
            reader_first = true;
        } else if (code != END) {
            if (!reader_first && reader_free < MOST) ++reader_free;
            reader_first = false;
        }
    };
    put(CLEAR);
    if (!data.empty()) {
        std::map<std::pair<unsigned, unsigned>, unsigned> table;
        unsigned next = FIRST;
        unsigned w = static_cast<unsigned char>(data[0]);
        for (size_t i = 1; i < data.size(); ++i) {
            unsigned c = static_cast<unsigned char>(data[i]);
            auto it = table.find({w, c});
            if (it != table.end()) {
                w = it->second;
                continue;
            }
            put(w);
            if (next < MOST) {
                table[{w, c}] = next++;
            } else {
                put(CLEAR);
                table.clear();
                next = FIRST;
            }
            w = c;
        }
        put(w);
    }
    put(END);
    if (bits > 0) out += static_cast<char>(acc & 0xFF);
    return out;
}

// A one-member ZOO archive (type-1 entries), for unar.
std::string zoo_archive(const std::string& name, const std::string& packed, const std::string& data) {
    constexpr uint32_t TAG = 0xFDC4A7DC;
    constexpr size_t HEADER = 34, ENTRY = 51;  // bytes
    std::string a = "ZOO 2.00 Archive.\x1A";
    a.resize(20, '\0');
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) a += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto entry = [&](unsigned method, uint64_t next, uint64_t offset, uint16_t crc, uint64_t size, uint64_t length,
                     const std::string& file) {
        put(TAG, 4);
        a += '\x01';  // type
        a += static_cast<char>(method);
        put(next, 4);
        put(offset, 4);
        put(0x2A43, 2);  // date
        put(0, 2);       // time
        put(crc, 2);
        put(size, 4);
        put(length, 4);
        a += std::string("\x01\x00\x00\x00", 4);  // version needed, deleted, structure
        put(0, 4);                                  // comment
        put(0, 2);
        std::string field = file;
        field.resize(13, '\0');
        a += field;
    };
    put(TAG, 4);
    put(HEADER, 4);
    put(static_cast<uint32_t>(-static_cast<int32_t>(HEADER)), 4);
    a += std::string("\x02\x00", 2);
    entry(1, HEADER + ENTRY + packed.size(), HEADER + ENTRY, delvix::lister::crc16_arc(data), data.size(), packed.size(), name);
    a += packed;
    entry(0, 0, 0, 0, 0, 0, "");
    return a;
}

// Words from a vocabulary, in a fixed random order: text with enough different strings to
// fill ZOO's 8192 codes several times.
std::string random_words(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> vocabulary(3000);
    for (auto& w : vocabulary) {
        size_t n = 3 + rng() % 7;
        for (size_t i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
    }
    std::string text;
    for (size_t i = 0; i < count; ++i) text += vocabulary[rng() % vocabulary.size()] + (i % 12 == 11 ? "\n" : " ");
    return text;
}

// ZOO LZW members: the real zoo's (zoo-default.zoo, above), the lister fixtures' literal-only
// streams, and streams packed here through 13-bit codes and table clears, which unar reads
// to the same bytes.
TEST(ArcDecoders, ZooLzwMembers) {
    const struct {
        std::string path;
        const char* member;
    } members[] = {
        {fixture("lister_fixtures/nested.zoo"), "c.txt"},
        {fixture("fixtures/archives/all.zoo"), "binary.dat"},
    };
    for (const auto& c : members) {
        SCOPED_TRACE(c.path + " " + c.member);
        delvix::lister::ArchiveContents contents = delvix::lister::read_archive_file(c.path);
        const std::optional<delvix::lister::Member> m = find_member(contents, c.member);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->method_id, 1u);
        Decoded d = decode_member(c.path, contents.format, *m);
        ASSERT_TRUE(d.opened) << d.error;
        EXPECT_EQ(d.step, Step::end) << d.error;
        EXPECT_EQ(d.out.size(), m->size);
        EXPECT_EQ(delvix::lister::crc16_arc(d.out), m->crc);
    }
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    const struct {
        const char* name;
        std::string data;
    } made[] = {
        {"empty.txt", ""},
        {"abab.txt", "abababababababab" + std::string(30, 'a') + "\n"},
        {"words.txt", random_words(10000, 5) + bytes + bytes},  // 13-bit codes, the table full four times
    };
    test_support::TempDir dir;
    for (const auto& c : made) {
        SCOPED_TRACE(c.name);
        std::string packed = zoo_lzw(c.data);
        Decoded d = decode_bytes(open_zoo_lzw, packed, c.data.size());
        ASSERT_TRUE(d.opened) << d.error;
        EXPECT_EQ(d.step, Step::end) << d.error;
        EXPECT_TRUE(d.out == c.data) << d.out.size() << " of " << c.data.size();
        if (have_unar() && !c.data.empty()) {
            std::string path = dir.path + "/lzw.zoo";
            test_support::write_file(path, zoo_archive(c.name, packed, c.data));
            EXPECT_TRUE(unar_print(path) == c.data);
        }
    }
}

// ARC's RLE as its packer writes it: a run of 3 to 255 is the byte, 90h and the count; a
// 90h is 90h 00.
std::string rle_encode(const std::string& in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (static_cast<unsigned char>(c) == RLE_MARK) {
            out += c;
            out += '\0';
            ++i;
            continue;
        }
        size_t run = 1;
        while (i + run < in.size() && in[i + run] == c && run < 255) ++run;
        out += c;
        if (run >= 3) {
            out += static_cast<char>(RLE_MARK);
            out += static_cast<char>(run);
            i += run;
        } else {
            ++i;
        }
    }
    return out;
}

// The old crunch's string table, built the way ARC builds it: each new string at its hash
// place, or after a collision at the first free entry from 101 past the end of the list
// of entries that hashed there.
struct OldCrunchTable {
    struct Entry {
        bool used = false;
        uint16_t next = 0;
    };
    std::vector<Entry> t = std::vector<Entry>(4096);
    bool fast = false;
    unsigned hash(unsigned pred, unsigned foll) const {
        if (fast) return (((pred + foll) & 0xFFFF) * 15073u) & 0xFFF;
        uint32_t k = ((pred + foll) | 0x800) & 0xFFFF;
        return ((k * k) >> 6) & 0xFFF;
    }
    unsigned add(unsigned pred, unsigned foll) {
        unsigned h = hash(pred, foll);
        if (t[h].used) {
            while (t[h].next) h = t[h].next;
            unsigned f = (h + 101) & 0xFFF;
            while (t[f].used) f = (f + 1) & 0xFFF;
            t[h].next = static_cast<uint16_t>(f);
            h = f;
        }
        t[h].used = true;
        t[h].next = 0;
        return h;
    }
};

// Packs data the way ARC 4's cruncher did: 12-bit codes, high bits first, two to three
// bytes; the table stops growing at 4096 entries.
std::string old_crunch(const std::string& data, bool fast) {
    OldCrunchTable table;
    table.fast = fast;
    std::map<std::pair<unsigned, unsigned>, unsigned> codes;
    for (unsigned c = 0; c < 256; ++c) codes[{0xFFFF, c}] = table.add(0xFFFF, c);
    unsigned room = 4096 - 256;
    std::vector<unsigned> out;
    if (!data.empty()) {
        unsigned w = codes[{0xFFFF, static_cast<unsigned char>(data[0])}];
        for (size_t i = 1; i < data.size(); ++i) {
            unsigned c = static_cast<unsigned char>(data[i]);
            auto it = codes.find({w, c});
            if (it != codes.end()) {
                w = it->second;
                continue;
            }
            out.push_back(w);
            if (room > 0) {
                codes[{w, c}] = table.add(w, c);
                --room;
            }
            w = codes[{0xFFFF, c}];
        }
        out.push_back(w);
    }
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned code : out) {
        acc = (acc << 12) | code;
        bits += 12;
        while (bits >= 8) {
            bytes += static_cast<char>((acc >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    if (bits > 0) bytes += static_cast<char>((acc << (8 - bits)) & 0xFF);
    return bytes;
}

std::string old_crunch_member(unsigned method, const std::string& data) {
    return old_crunch(method == 5 ? data : rle_encode(data), method == 7);
}

// A one-member ARC archive, for nomarch.
std::string arc_archive(unsigned method, const std::string& name, const std::string& packed, const std::string& data) {
    std::string a;
    a += '\x1A';
    a += static_cast<char>(method);
    std::string field = name;
    field.resize(13, '\0');
    a += field;
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) a += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(packed.size(), 4);
    put(0x2A43, 2);  // date
    put(0, 2);       // time
    put(delvix::lister::crc16_arc(data), 2);
    put(data.size(), 4);
    a += packed;
    a += "\x1A";
    a += '\0';
    return a;
}

std::string reversed(std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
}

// Hand-made streams: "abab..." makes codes of strings made just before (back references),
// "aaaa..." the code that is not yet in the table (the string just being made), the
// license text and its reverse fill the table's 3,840 free entries with many collisions,
// and the binary bytes carry runs and 90h for the RLE step of 6 and 7.
std::vector<std::pair<std::string, std::string>> old_crunch_inputs() {
    std::string binary;
    for (int i = 0; i < 40; ++i) {
        binary += std::string(static_cast<size_t>(i * 13 % 300 + 1), static_cast<char>(i * 37));
        binary += "\x90\x90\x01\x90";
        binary += std::string(static_cast<size_t>(i % 7), '\x90');
    }
    return {
        {"abab.txt", std::string("abababababababababababab") + std::string(40, 'a') + "xyzxyzxyzxyzabab\n"},
        {"one.txt", "Q"},
        {"license.txt", license() + reversed(license())},
        {"binary.dat", binary},
    };
}

TEST(ArcDecoders, OldCrunchHandMade) {
    const struct {
        unsigned method;
        OpenDecoder open;
    } methods[] = {{5, open_arc_crunched5}, {6, open_arc_crunched6}, {7, open_arc_crunched7}};
    test_support::TempDir dir;
    for (const auto& m : methods) {
        EXPECT_EQ(arc_decoder_for(m.method), m.open);
        for (const auto& [name, data] : old_crunch_inputs()) {
            SCOPED_TRACE(std::to_string(m.method) + " " + name);
            std::string packed = old_crunch_member(m.method, data);
            Decoded d = decode_bytes(m.open, packed, data.size());
            ASSERT_TRUE(d.opened) << d.error;
            EXPECT_EQ(d.step, Step::end) << d.error;
            EXPECT_TRUE(d.out == data) << d.out.size() << " of " << data.size();
            // Other unpackers decode the same stream to the same bytes: the hash and the table
            // are ARC's, not only the encoder's and decoder's here. nomarch knows 5 and 6; unar
            // knows all three, but not an archive as small as one.txt's.
            std::string path = dir.path + "/m" + std::to_string(m.method) + ".arc";
            test_support::write_file(path, arc_archive(m.method, name, packed, data));
            if (m.method != 7 && have_nomarch()) {
                EXPECT_TRUE(nomarch_print(path, name) == data);
            }
            if (name != "one.txt" && have_unar()) {
                EXPECT_TRUE(unar_print(path) == data);
            }
        }
    }
    // The other method of the pair reads the same stream differently: the hash matters.
    std::string data = license();
    Decoded wrong = decode_bytes(open_arc_crunched7, old_crunch_member(6, data), data.size());
    EXPECT_TRUE(wrong.step == Step::failed || wrong.out != data);
}

struct Sample {
    std::string name;
    OpenDecoder open;
    std::string packed;
    std::string data;  // what the intact packed bytes give
    uint16_t crc;
    size_t used = 0;   // the packed bytes the stream needs (DDTZ.COM's squeezer left 2 more)
};

bool intact(const Sample& s, size_t length) {
    Decoded d = decode_bytes(s.open, s.packed.substr(0, length), s.data.size());
    return d.opened && d.step == Step::end && d.out == s.data;
}

void find_used(Sample& s) {
    s.used = s.packed.size();
    while (s.used > 0 && s.packed.size() - s.used < 16 && intact(s, s.used - 1)) --s.used;
}

std::vector<Sample> samples() {
    std::vector<Sample> out;
    const struct {
        std::string path;
        const char* member;
    } members[] = {
        {fixture("arc-cpm.arc"), "DDTZ.COM"},      {fixture("arc-cpm.arc"), "READ.COM"},
        {fixture("arc-crunch.arc"), "LICENSE"},    {fixture("arc-squashed.arc"), "LICENSE"},
        {fixture("zoo-default.zoo"), "license"},   {fixture("arc-made.arc"), "runs.bin"},
        {fixture("arc-made.arc"), "clear.txt"},    {fixture("arc-made-reset.arc"), "reset.txt"},
        {fixture("arc-made-squash.arc"), "skew.bin"},
    };
    for (const auto& m : members) {
        std::string bytes = test_support::read_file(m.path);
        delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
        const std::optional<delvix::lister::Member> member = find_member(c, m.member);
        if (!member) {
            ADD_FAILURE() << m.path << " has no " << m.member;
            continue;
        }
        std::string packed = packed_of(bytes, *member);
        Decoded d = decode_bytes(decoder_of(c.format, *member), packed, member->size);
        out.push_back({m.path + " " + m.member, decoder_of(c.format, *member), packed, d.out,
                       static_cast<uint16_t>(member->crc)});
    }
    std::string words = random_words(10000, 5);
    out.push_back({"zoo words", open_zoo_lzw, zoo_lzw(words), words, delvix::lister::crc16_arc(words)});
    const OpenDecoder old[] = {open_arc_crunched5, open_arc_crunched6, open_arc_crunched7};
    for (unsigned method = 5; method <= 7; ++method) {
        std::string data = old_crunch_inputs()[2].second;
        out.push_back({"hand-made " + std::to_string(method), old[method - 5], old_crunch_member(method, data), data,
                       delvix::lister::crc16_arc(data)});
    }
    for (Sample& s : out) find_used(s);
    return out;
}

// A damaged member must fail, or give bytes whose size or CRC differ from the header's (what
// the caller checks); never crash or hang.
bool caught(const Decoded& d, const Sample& s) {
    return !d.opened || d.step == Step::failed || d.out.size() != s.data.size() || delvix::lister::crc16_arc(d.out) != s.crc;
}

TEST(ArcDecoders, DamagedMembersFailOrDiffer) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(delvix::lister::crc16_arc(s.data), s.crc);
        if (s.name.find("DDTZ") == std::string::npos) {
            EXPECT_EQ(s.used, s.packed.size());
        }
        const size_t n = s.used;
        for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, n / 2, n - 2, n - 1}) {
            if (cut >= n) continue;
            Decoded d = decode_bytes(s.open, s.packed.substr(0, cut), s.data.size());
            EXPECT_TRUE(caught(d, s)) << "cut at " << cut;
        }
        for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, n / 4, n / 2, 3 * n / 4}) {
            for (int bit : {0x01, 0x10, 0x80}) {
                if (at >= n - 1) continue;  // the last byte may hold only padding
                std::string flipped = s.packed;
                flipped[at] = static_cast<char>(flipped[at] ^ bit);
                Decoded d = decode_bytes(s.open, flipped, s.data.size());
                EXPECT_TRUE(caught(d, s)) << "bit " << bit << " of byte " << at;
            }
        }
        // A header that claims more than the data holds, or less.
        Decoded longer = decode_bytes(s.open, s.packed, s.data.size() + 100);
        EXPECT_TRUE(longer.step == Step::failed || longer.out.size() != s.data.size() + 100);
        EXPECT_TRUE(longer.out.substr(0, s.data.size()) == s.data);
    }
}

// ARC marks no encryption: the garbled member is read as a crunched one and must not pass.
TEST(ArcDecoders, GarbledMemberDoesNotPass) {
    std::string path = fixture("arc-license_cypted.arc");
    delvix::lister::ArchiveContents c = delvix::lister::read_archive_file(path);
    ASSERT_EQ(c.members.size(), 1u);
    const delvix::lister::Member& m = c.members[0];
    EXPECT_EQ(m.method_id, 8u);
    Decoded d = decode_member(path, c.format, m);
    EXPECT_TRUE(!d.opened || d.step == Step::failed || d.out.size() != m.size || delvix::lister::crc16_arc(d.out) != m.crc);
}

// Random bytes into every decoder: each ends, by its size or by failing.
TEST(ArcDecoders, RandomInputEnds) {
    const OpenDecoder all[] = {open_arc_packed,    open_arc_squeezed,  open_arc_crunched5, open_arc_crunched6,
                               open_arc_crunched7, open_arc_crunched8, open_arc_squashed,  open_zoo_lzw};
    std::mt19937 rng(1234);
    for (OpenDecoder open : all) {
        for (int round = 0; round < 150; ++round) {
            std::string junk(rng() % 3000, '\0');
            for (char& ch : junk) ch = static_cast<char>(rng());
            if (open == open_arc_crunched8 && !junk.empty() && round % 2) junk[0] = 12;  // get past the first byte
            if (open == open_arc_squeezed && junk.size() > 2 && round % 2) {
                junk[0] = static_cast<char>(rng() % 257);  // a node count in range
                junk[1] = 0;
            }
            decode_bytes(open, junk, 1u << 20);
        }
    }
}

// A squeezed member's tree must be a tree.
TEST(ArcDecoders, SqueezeTreesAreChecked) {
    auto tree = [](std::vector<int> v) {
        std::string s;
        for (int x : v) {
            s += static_cast<char>(x & 0xFF);
            s += static_cast<char>((x >> 8) & 0xFF);
        }
        return s;
    };
    const struct {
        const char* what;
        std::string packed;
        bool opens;
    } cases[] = {
        {"no nodes: only the end", tree({0}), true},
        {"one node", tree({1, -('a' + 1), -257}), true},
        {"a count past 256", tree({257}), false},
        {"a negative count", tree({-1}), false},
        {"cut short", tree({2, 1, -1, -2}), false},
        {"a node out of range", tree({1, 1, -257}), false},
        {"a loop to the root", tree({2, 1, -257, 0, -1}), false},
        {"a node reached twice", tree({3, 1, 2, 2, -1, -1, -257}), false},
        {"a value past the end code", tree({1, -258, -257}), false},
        {"a node the root never reaches", tree({2, -('a' + 1), -257, -('b' + 1), -257}), false},
    };
    for (const auto& c : cases) {
        Decoded d = decode_bytes(open_arc_squeezed, c.packed + std::string("\x02\x00", 2), 1);
        EXPECT_EQ(d.opened, c.opens) << c.what << ": " << d.error;
    }
    // "a", then the end code: bits 0 then 1.
    Decoded a = decode_bytes(open_arc_squeezed, tree({1, -('a' + 1), -257}) + std::string("\x02", 1), 1);
    EXPECT_EQ(a.step, Step::end) << a.error;
    EXPECT_EQ(a.out, "a");
    // "a" is 000, "b" 01 and "c" 001: 14h 00h holds "cbaaa" and the start of a code, and no
    // end code. Cut off after the member's size, the code is taken for the end code (arc
    // 5.21q cuts its end codes off); before it, the member has failed. After the size, arc
    // 5.21q may write the last byte (or run) once more, but no other. Every value of the tree
    // comes in a squeezer's data.
    const std::string three_bits = tree({3, 1, -257, 2, -('b' + 1), -('a' + 1), -('c' + 1)});
    const struct {
        std::string bits;
        uint64_t size;
        Step last;
        const char* out;
    } ends[] = {{std::string("\x14\0", 2), 5, Step::end, "cbaaa"},
                {std::string("\x14\0", 2), 6, Step::failed, "cbaaa"},
                {std::string("\x14\0", 2), 4, Step::end, "cbaa"},
                {"\x10", 2, Step::failed, "ab"},                  // "aba"
                {std::string(1, '\0'), 2, Step::failed, "aa"}};  // no "b" or "c"
    for (const auto& e : ends) {
        Decoded d = decode_bytes(open_arc_squeezed, three_bits + e.bits, e.size);
        EXPECT_EQ(d.step, e.last) << e.size << ": " << d.error;
        EXPECT_EQ(d.out, e.out) << e.size;
    }
    // 16 KiB of "a" (code 0), a whole number of the pieces the squeeze hands on, then the end.
    Decoded run = decode_bytes(open_arc_squeezed, tree({1, -('a' + 1), -257}) + std::string(2048, '\0') + "\x01",
                               16384);
    EXPECT_EQ(run.step, Step::end) << run.error;
    EXPECT_EQ(run.out, std::string(16384, 'a'));
}

// With the size unknown, ARC's members run to the end of their packed data; with a smaller
// size, a member without an end code stops there and fails, its packed data not used up.
TEST(ArcDecoders, SizeUnknownOrSmaller) {
    std::string bytes = test_support::read_file(fixture("arc-made-reset.arc"));
    delvix::lister::ArchiveContents c = delvix::lister::read_archive(bytes);
    const delvix::lister::Member& m = c.members.at(0);
    std::string packed = packed_of(bytes, m);
    Decoded full = decode_bytes(open_arc_crunched8, packed, 0, false);
    EXPECT_EQ(full.step, Step::end) << full.error;
    EXPECT_EQ(full.out.size(), m.size);
    EXPECT_EQ(delvix::lister::crc16_arc(full.out), m.crc);
    Decoded part = decode_bytes(open_arc_crunched8, packed, 1000);
    EXPECT_EQ(part.step, Step::failed);
    EXPECT_EQ(part.error, "the member's data goes on past the bytes its header gives");
    EXPECT_TRUE(part.out == full.out.substr(0, 1000));
    // A member with an end code that goes on past the header's size has failed.
    std::string zoo = test_support::read_file(fixture("zoo-default.zoo"));
    delvix::lister::ArchiveContents zc = delvix::lister::read_archive(zoo);
    Decoded cut = decode_bytes(open_zoo_lzw, packed_of(zoo, zc.members.at(0)), 1000);
    EXPECT_EQ(cut.step, Step::failed);
    EXPECT_TRUE(cut.out == license().substr(0, 1000));
}

}  // namespace

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/lzma_decoder.h"
#include "decode/member_reader.h"
#include "lister/archive_listing.h"
#include "tests/test_support.h"

namespace {

using delvix::decode::MemberReader;
using delvix::decode::Piece;

struct Outcome {
    std::string out;
    std::string failure;
};

Outcome read_whole_member(std::string_view archive, delvix::lister::ArchiveFormat format, const delvix::lister::Member& member) {
    Outcome o;
    MemberReader reader;
    delvix::decode::open_member_in_memory(reader, archive, format, member);
    Piece piece;
    while (delvix::decode::read_member(reader, piece)) o.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    delvix::decode::close_member(reader);
    o.failure = reader.failure;
    return o;
}

// lzma_eos.zip: three LZMA members made by 7-Zip (decode/make-fixtures.sh), one.txt and three.txt without the end
// marker (general purpose bit 1 clear: the header's size ends the stream), two.txt with it.
std::string lzma_fixture() { return test_support::read_file(std::string(TESTS_DIR) + "/fixtures/decode/lzma_eos.zip"); }

// Sets the LZMA record at the start of every member's packed data: the encoder version and
// the dictionary size (lc, lp and pb stay).
std::string with_lzma_record(std::string bytes, const delvix::lister::ArchiveContents& contents, uint8_t major, uint8_t minor,
                             uint32_t dictionary) {
    for (const delvix::lister::Member& m : contents.members) {
        const size_t at = static_cast<size_t>(m.data_offset);
        bytes[at] = static_cast<char>(major);
        bytes[at + 1] = static_cast<char>(minor);
        for (int i = 0; i < 4; ++i) bytes[at + 5 + i] = static_cast<char>(dictionary >> (8 * i));
    }
    return bytes;
}

// Each member is decoded after the others in one process, as a run decodes them, with the
// dictionary sizes and encoder versions that real writers put in the record: nothing of one
// decoder's options may come from memory an earlier one left behind.
TEST(ZipLzma, MembersWithAndWithoutEndMarkerDecodeOneAfterAnother) {
    const std::string original = lzma_fixture();
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(original);
    ASSERT_EQ(contents.members.size(), 3u);
    struct Record {
        uint8_t major, minor;
        uint32_t dictionary;
    };
    const Record records[] = {{0x09, 0x14, 16u << 20}, {0x04, 0x3D, 64u << 20}, {0x10, 0x02, 1u << 20}};
    for (int round = 0; round < 2; ++round) {
        for (const Record& r : records) {
            const std::string bytes = with_lzma_record(original, contents, r.major, r.minor, r.dictionary);
            for (const delvix::lister::Member& m : contents.members) {
                Outcome o = read_whole_member(bytes, contents.format, m);
                EXPECT_EQ(o.failure, "") << m.name << ", dictionary " << r.dictionary;
                EXPECT_EQ(o.out.size(), m.size) << m.name;
            }
        }
    }
}

// lzma_small.zip (decode/make-fixtures.sh): small.txt and wrap.txt without the end marker,
// small_eos.txt and wide.txt with it; wide.txt uses lc=8 lp=4 pb=4 and wrap.txt a 4 KiB
// dictionary.
std::string small_fixture() { return test_support::read_file(std::string(TESTS_DIR) + "/fixtures/decode/lzma_small.zip"); }

delvix::lister::Member member_named(const delvix::lister::ArchiveContents& contents, std::string_view name) {
    for (const delvix::lister::Member& m : contents.members)
        if (m.name == name) return m;
    ADD_FAILURE() << "no member " << name;
    return {};
}

// The literal contexts and the window at their limits: the bytes come out whole (the reader
// checks them against the CRC), after the members of the other fixture in the same process.
TEST(ZipLzma, WidestContextsAndASmallDictionaryDecode) {
    const std::string eos = lzma_fixture();
    const std::string small = small_fixture();
    const delvix::lister::ArchiveContents eos_contents = delvix::lister::read_archive(eos);
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(small);
    ASSERT_EQ(contents.members.size(), 4u);
    for (const delvix::lister::Member& m : eos_contents.members) EXPECT_EQ(read_whole_member(eos, eos_contents.format, m).failure, "");
    for (const delvix::lister::Member& m : contents.members) {
        Outcome o = read_whole_member(small, contents.format, m);
        EXPECT_EQ(o.failure, "") << m.name;
        EXPECT_EQ(o.out.size(), m.size) << m.name;
    }
    const uint8_t wide_props = static_cast<uint8_t>(small[static_cast<size_t>(member_named(contents, "wide.txt").data_offset) + 4]);
    EXPECT_EQ(wide_props, (4 * 5 + 4) * 9 + 8);
}

TEST(ZipLzma, DamagedMembersFail) {
    const std::string original = lzma_fixture();
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(original);
    ASSERT_EQ(contents.members.size(), 3u);
    delvix::lister::Member no_marker_member, marker_member;
    for (const delvix::lister::Member& m : contents.members) (m.flags & 2 ? marker_member : no_marker_member) = m;
    ASSERT_TRUE(marker_member.flags & 2);
    ASSERT_FALSE(no_marker_member.name.empty());
    const delvix::lister::Member* no_marker = &no_marker_member;
    const delvix::lister::Member* marker = &marker_member;
    constexpr const char* DECODES = nullptr;
    struct Case {
        const char* what;
        const delvix::lister::Member* member;
        size_t at;            // offset in the packed data of the byte changed, or SIZE_MAX
        bool set;             // the byte becomes value; else it is xor-ed with it
        uint8_t value;
        int64_t size_change;  // added to the header's size
        int64_t packed_change;
        int flags_change;     // xor-ed into the general purpose flags
        const char* failure;  // the reason, "" for any, DECODES when the member decodes whole
    };
    const Case cases[] = {
        {"properties size not 5", no_marker, 2, true, 6, 0, 0, 0, "bad lzma properties"},
        {"lc/lp/pb past the last", no_marker, 4, true, 225, 0, 0, 0, "bad lzma properties"},
        {"lc + lp over 4, the stream made for lc=3 lp=0", no_marker, 4, true, (2 * 5 + 1) * 9 + 4, 0, 0, 0, ""},
        {"dictionary of 1 GiB on a small member", no_marker, 8, false, 0x40, 0, 0, 0, DECODES},
        {"dictionary of 1 GiB, header size 300 MiB", no_marker, 8, false, 0x40, 300 << 20, 0, 0, "dictionary too large"},
        {"the coder's first byte not zero", no_marker, 9, true, 1, 0, 0, 0, "bad lzma data"},
        {"a flipped byte", no_marker, 4000, false, 0x55, 0, 0, 0, ""},
        {"a flipped byte, end marker", marker, 9000, false, 0x55, 0, 0, 0, ""},
        {"cut short by 2000 bytes", no_marker, SIZE_MAX, false, 0, 0, -2000, 0, "packed data ends early"},
        {"cut before the end marker", marker, SIZE_MAX, false, 0, 0, -3, 0, "packed data ends early"},
        {"header one byte short", no_marker, SIZE_MAX, false, 0, -1, 0, 0, ""},
        {"header one byte long", no_marker, SIZE_MAX, false, 0, 1, 0, 0, ""},
        {"header one byte short, end marker", marker, SIZE_MAX, false, 0, -1, 0, 0, ""},
        {"header one byte long, end marker", marker, SIZE_MAX, false, 0, 1, 0, 0, ""},
        {"header size 1 GiB long", no_marker, SIZE_MAX, false, 0, 1 << 30, 0, 0, "packed data ends early"},
        {"packed data goes on after the end", no_marker, SIZE_MAX, false, 0, 0, 4, 0, "packed data left over"},
        {"packed data goes on after the end marker", marker, SIZE_MAX, false, 0, 0, 4, 0, "packed data left over"},
        {"an end marker the flags do not announce", marker, SIZE_MAX, false, 0, 1, 0, 2,
         "an end marker in a member whose header announces none"},
        {"an end marker the flags do not announce, at the size", marker, SIZE_MAX, false, 0, 0, 0, 2,
         "the member's data goes on past the bytes its header gives"},
        {"an end marker announced that the stream lacks", no_marker, SIZE_MAX, false, 0, 0, 0, 2, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = original;
        delvix::lister::Member m = *c.member;
        if (c.at != SIZE_MAX) {
            char& b = bytes[static_cast<size_t>(m.data_offset) + c.at];
            b = static_cast<char>(c.set ? c.value : b ^ c.value);
        }
        m.size = static_cast<uint64_t>(static_cast<int64_t>(m.size) + c.size_change);
        m.packed = static_cast<uint64_t>(static_cast<int64_t>(m.packed) + c.packed_change);
        m.flags ^= static_cast<uint16_t>(c.flags_change);
        Outcome o = read_whole_member(bytes, contents.format, m);
        if (c.failure == DECODES) {
            EXPECT_EQ(o.failure, "") << c.what;
            EXPECT_EQ(o.out.size(), m.size) << c.what;
            continue;
        }
        EXPECT_NE(o.failure, "") << c.what;
        EXPECT_LE(o.out.size(), m.size) << c.what;
        if (*c.failure) {
            EXPECT_EQ(o.failure, c.failure) << c.what;
        }
    }
}

// Every cut of the small members' packed data, and every flipped bit of their range-coded
// bytes, fails, and never gives more than the header's size: the coder's end state (code
// zero, every byte used) catches what the CRC alone would also catch, and the cuts that end
// on a symbol boundary.
TEST(ZipLzma, EveryCutAndEveryFlippedBitOfASmallMemberFails) {
    const std::string original = small_fixture();
    const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(original);
    constexpr size_t CODED_FROM = 9;  // after the version, the properties' size and the properties
    for (const char* name : {"small.txt", "small_eos.txt"}) {
        const delvix::lister::Member whole = member_named(contents, name);
        ASSERT_GT(whole.packed, CODED_FROM) << name;
        for (uint64_t cut = 0; cut < whole.packed; ++cut) {
            delvix::lister::Member m = whole;
            m.packed = cut;
            Outcome o = read_whole_member(original, contents.format, m);
            EXPECT_NE(o.failure, "") << name << " cut to " << cut;
            EXPECT_LE(o.out.size(), m.size) << name << " cut to " << cut;
        }
        for (size_t at = CODED_FROM; at < whole.packed; ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string bytes = original;
                bytes[static_cast<size_t>(whole.data_offset) + at] ^= static_cast<char>(1 << bit);
                Outcome o = read_whole_member(bytes, contents.format, whole);
                EXPECT_NE(o.failure, "") << name << " bit " << bit << " of byte " << at;
                EXPECT_LE(o.out.size(), whole.size) << name << " bit " << bit << " of byte " << at;
            }
        }
    }
}

// A ZIP LZMA member's packed data as liblzma's encoder writes it (with the end marker): the
// version and properties record, then the range-coded stream.
std::string encode_lzma(std::string_view data, unsigned lc, unsigned lp, unsigned pb, uint32_t dictionary) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 1));
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    options.dict_size = dictionary;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string packed(data.size() + data.size() / 2 + 1024, '\0');
    size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     reinterpret_cast<uint8_t*>(packed.data()), &written, packed.size()),
              LZMA_OK);
    packed.resize(written);
    std::string record = {'\x09', '\x14', '\x05', '\x00', static_cast<char>((pb * 5 + lp) * 9 + lc)};
    for (int i = 0; i < 4; ++i) record += static_cast<char>(dictionary >> (8 * i));
    return record + packed;
}

// The decoder alone on packed bytes: what it gives, and its failure.
Outcome decode_packed(std::string_view packed, uint64_t size, unsigned flags) {
    Outcome o;
    delvix::decode::PackedInput in;
    delvix::decode::open_packed_memory(in, packed);
    delvix::decode::MethodDecoder d;
    delvix::decode::MethodParams params;
    params.size = size;
    params.variant = flags;
    if (!delvix::decode::open_zip_lzma(d, in, params, o.failure)) return o;
    Piece piece;
    for (;;) {
        const delvix::decode::Step step = delvix::decode::decoder_next(d, piece, o.failure);
        if (step != delvix::decode::Step::more) break;
        o.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    }
    return o;
}

// Streams of another encoder, byte for byte: every pb, lp and lc that liblzma writes (lc + lp
// up to 4), dictionaries from the smallest (the window goes round many times) to more than
// the member, on text, runs and noise, past several output pieces.
TEST(ZipLzma, StreamsOfAnotherEncoderDecodeByteForByte) {
    std::string data;
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) data += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // noise
    data += std::string(70000, 'a') + "b" + std::string(300, 'c');                                     // runs
    for (int i = 0; i < 1500; ++i) data += "alpha bravo charlie " + std::to_string(i % 97) + "\n";     // text
    struct Params {
        unsigned lc, lp, pb;
        uint32_t dictionary;
    };
    std::vector<Params> all;
    for (unsigned pb = 0; pb <= 4; ++pb)
        for (unsigned lp = 0; lp <= 4; ++lp)
            for (unsigned lc = 0; lc + lp <= 4; ++lc)
                all.push_back({lc, lp, pb, (lc + lp + pb) % 3 == 0 ? 4096u : (lc + lp + pb) % 3 == 1 ? 1u << 16 : 1u << 20});
    for (const Params& p : all) {
        const std::string packed = encode_lzma(data, p.lc, p.lp, p.pb, p.dictionary);
        const Outcome o = decode_packed(packed, data.size(), 0x02);
        EXPECT_EQ(o.failure, "") << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb << " dictionary " << p.dictionary;
        EXPECT_TRUE(o.out == data) << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb << " dictionary " << p.dictionary;
    }
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}}) {
        const std::string part = data.substr(data.size() - size);
        const Outcome o = decode_packed(encode_lzma(part, 3, 0, 2, 4096), part.size(), 0x02);
        EXPECT_EQ(o.failure, "") << size << " bytes";
        EXPECT_TRUE(o.out == part) << size << " bytes";
    }
}

}  // namespace

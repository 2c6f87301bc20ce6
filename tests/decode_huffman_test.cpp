#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "decode/huffman.h"
#include "lister/byte_reader.h"
#include "tests/test_support.h"

namespace {

using namespace delvix::decode;

// Codes longer than the root bits, under several root entries, so that the table grows a
// sub-table more than once while it is built (which moves its entries).
TEST(HuffmanTable, CodesInSeveralSubTablesDecodeInBothBitOrders) {
    // 7 codes of 3 bits (000-110), then 16 of 7 bits that all begin with 111: one sub-table
    // under a root of 3 bits, two under 4 bits, four under 5 bits.
    std::vector<uint8_t> lengths(7, 3);
    lengths.resize(7 + 16, 7);
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (i > 0) code = (code + 1) << (lengths[i] - lengths[i - 1]);
        codes[i] = code;
    }
    for (bool lsb_first : {true, false}) {
        for (int root : {3, 4, 5}) {
            SCOPED_TRACE(std::string(lsb_first ? "lsb" : "msb") + " root " + std::to_string(root));
            // Every symbol once, in reverse, each code's first bit first.
            std::string stream;
            uint32_t acc = 0;
            int n = 0;
            for (size_t s = lengths.size(); s-- > 0;) {
                for (int b = lengths[s] - 1; b >= 0; --b) {
                    const uint32_t bit = codes[s] >> b & 1;
                    acc |= lsb_first ? bit << n : bit << (7 - n);
                    if (++n == 8) {
                        stream.push_back(static_cast<char>(acc));
                        acc = 0;
                        n = 0;
                    }
                }
            }
            if (n > 0) stream.push_back(static_cast<char>(acc));
            HuffmanTable canonical, explicit_codes;
            ASSERT_TRUE(build_canonical(canonical, lengths.data(), lengths.size(), lsb_first, root));
            ASSERT_TRUE(build_from_codes(explicit_codes, codes.data(), lengths.data(), lengths.size(), lsb_first, root));
            for (const HuffmanTable* table : {&canonical, &explicit_codes}) {
                PackedInput in;
                open_packed_memory(in, stream);
                std::vector<int> got;
                if (lsb_first) {
                    LsbBitReader r;
                    start_bits(r, in);
                    for (size_t k = 0; k < lengths.size(); ++k) got.push_back(decode_symbol(*table, r));
                } else {
                    MsbBitReader r;
                    start_bits(r, in);
                    for (size_t k = 0; k < lengths.size(); ++k) got.push_back(decode_symbol(*table, r));
                }
                for (size_t k = 0; k < lengths.size(); ++k) EXPECT_EQ(got[k], static_cast<int>(lengths.size() - 1 - k));
            }
        }
    }
}

// The MSB-first reader loads a word at a time where its buffer holds one and a byte at a
// time at a block's end: bits of every width, across the file's 64 KiB blocks, must be the
// stream's, then zeros past its end, with exhausted() set from the first bit past it.
TEST(MsbBitReader, WordLoadsGiveTheBitsOfTheStreamAcrossBlocks) {
    std::mt19937 rng(5);
    std::string bytes(3 * PACKED_BLOCK + 13, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const auto bit_at = [&bytes](uint64_t i) {
        return i / 8 < bytes.size() ? (static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1u : 0u;
    };
    test_support::TempDir dir;
    const std::string path = dir.path + "/stream.bin";
    test_support::write_file(path, "HEAD" + bytes + "TAIL");
    const int widths[] = {1, 3, 7, 0, 8, 13, 16, 25, 32, 5, 2};
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        int fd = from_file ? open(path.c_str(), O_RDONLY) : -1;
        PackedInput in;
        if (from_file) {
            ASSERT_GE(fd, 0);
            open_packed_file(in, fd, 4, bytes.size());
        } else {
            open_packed_memory(in, bytes);
        }
        MsbBitReader r;
        start_bits(r, in);
        const uint64_t total = uint64_t{8} * bytes.size();
        uint64_t at = 0;
        for (size_t k = 0; at < total + 100; ++k) {
            const int n = widths[k % std::size(widths)];
            uint32_t expected = 0;
            for (int b = 0; b < n; ++b) expected = expected << 1 | bit_at(at + static_cast<uint64_t>(b));
            const uint32_t got = get_bits(r, n);
            at += static_cast<uint64_t>(n);
            if (got != expected) {
                ADD_FAILURE() << "bits " << at - static_cast<uint64_t>(n) << " to " << at;
                break;
            }
            ASSERT_EQ(exhausted(r), at > total) << "after bit " << at;
        }
        if (fd >= 0) close(fd);
    }
}

TEST(Crc16Arc, EightBytesAStepAgreeWithOneAtATime) {
    std::mt19937 rng(9);
    std::string bytes(1000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    uint16_t reference = 0;
    for (unsigned char c : bytes) {
        reference ^= c;
        for (int bit = 0; bit < 8; ++bit) reference = (reference & 1) ? (reference >> 1) ^ 0xA001 : reference >> 1;
    }
    EXPECT_EQ(delvix::lister::crc16_arc(bytes), reference);
    EXPECT_EQ(delvix::lister::crc16_arc("123456789"), 0xBB3D);  // CRC-16/ARC's check value
    for (size_t cut : {1, 7, 8, 9, 500, 999}) {
        const std::string_view v(bytes);
        EXPECT_EQ(delvix::lister::crc16_arc(v.substr(cut), delvix::lister::crc16_arc(v.substr(0, cut))), reference) << cut;
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/huffman.h"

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

}  // namespace

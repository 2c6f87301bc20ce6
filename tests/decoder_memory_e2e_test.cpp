// Many members whose decoders claim large windows, searched on every processor at once: the
// threads share one pool for those buffers and wait for it, and the report is the one of a
// run on one processor, byte for byte.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace test_support;

namespace {

uint32_t crc_of(const std::string& data) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// ZIP's LZMA packing of data, its properties claiming a dictionary of `claimed` bytes.
std::string lzma_packed(const std::string& data, uint32_t claimed) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 0));
    options.dict_size = 1u << 20;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string packed(data.size() + 4096, '\0');
    size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     reinterpret_cast<uint8_t*>(packed.data()), &written, packed.size()),
              LZMA_OK);
    packed.resize(written);
    std::string record = {'\x09', '\x14', '\x05', '\x00', static_cast<char>((2 * 5 + 0) * 9 + 3)};
    for (int i = 0; i < 4; ++i) record += static_cast<char>(claimed >> (8 * i));
    return record + packed;
}

// A PPMd member of the decoder's fixtures (7-Zip's), its header rewritten to claim the
// largest model, 256 MiB: the member is too small to fill even its own, so it decodes the same.
PackedZipMember ppmd_member_claiming_256_mib() {
    const std::string zip = read_file(std::string(TESTS_DIR) + "/fixtures/decode/ppmd.zip");
    auto u16 = [&](size_t at) { return static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; };
    for (size_t at = 0; u32(at) == 0x04034B50; at += 30 + u16(at + 26) + u16(at + 28) + u32(at + 18)) {
        const std::string name = zip.substr(at + 30, u16(at + 26));
        if (name != "o2.txt") continue;
        std::string packed = zip.substr(at + 30 + u16(at + 26) + u16(at + 28), u32(at + 18));
        const unsigned fields = (u16(at + 30 + u16(at + 26) + u16(at + 28)) & ~0xFF0u) | 0xFF0u;
        packed[0] = static_cast<char>(fields & 0xFF);
        packed[1] = static_cast<char>(fields >> 8);
        return {name, 98, 0, packed, u32(at + 14), u32(at + 22)};
    }
    ADD_FAILURE() << "o2.txt not found in ppmd.zip";
    return {};
}

TEST(DecoderMemory, MembersClaimingLargeWindowsGiveOneReportOnAllProcessors) {
    TempDir t;
    // 8 MiB of lines, a needle now and then: each member fills an 8 MiB window of its
    // 200 MiB claim, so that no more than 7 fit in the pool at once.
    std::string block;
    for (unsigned i = 0; i < 4000; ++i) block += (i % 997 == 0 ? "a needle in line " : "line ") + std::to_string(i) + "\n";
    std::string text;
    while (text.size() < (8u << 20)) text += block;
    // LZMA with its end marker (flag bit 1).
    const PackedZipMember lzma{"big.txt", 14, 2, lzma_packed(text, 200u << 20), crc_of(text), text.size()};
    const PackedZipMember ppmd = ppmd_member_claiming_256_mib();
    for (int i = 0; i < 16; ++i) {
        std::vector<PackedZipMember> members;
        for (int k = 0; k < 2; ++k) {
            members.push_back(lzma);
            members.back().name = "big" + std::to_string(k) + ".txt";
            members.push_back(ppmd);
            members.back().name = "model" + std::to_string(k) + ".txt";
        }
        write_file(t.path + "/claims" + std::to_string(i) + ".zip", packed_zip(members));
    }
    const RunResult all = run_capture({DELVIX_BIN, "needle", "*.*"}, t.path);
    const RunResult one = run_capture({"taskset", "-c", first_usable_cpu(), DELVIX_BIN, "needle", "*.*"}, t.path);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(same_text(steady(one.out), steady(all.out)));
    EXPECT_EQ(one.err, all.err);
    EXPECT_EQ(all.out.find("!!!"), std::string::npos) << "a member failed";
    EXPECT_NE(all.out.find("claims15.zip"), std::string::npos);
}

}  // namespace

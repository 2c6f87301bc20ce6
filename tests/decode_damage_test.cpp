// Damage that CRC-16 alone lets through: members of the CRC-16 formats (LZH, ARC, PAK,
// ZOO) with bits changed inside their packed data must not pass with other bytes than the
// intact member's. Stored members have no stream to check and are left out; a change that
// keeps every code's length (one literal for another) is left to the CRC, so a long run
// (DELVIX_DAMAGE_MUTATIONS, DELVIX_DAMAGE_SEED) still meets one in some hundred thousands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decode/member_reader.h"
#include "decode/method_table.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "test_support.h"

namespace {

using delvix::lister::ArchiveContents;
using delvix::lister::ArchiveFormat;
using delvix::lister::Member;

struct Decoded {
    bool passed = false;
    std::string out;
    std::string failure;
};

Decoded decode(std::string_view archive, ArchiveFormat format, const Member& member) {
    Decoded d;
    delvix::decode::MemberReader reader;
    delvix::decode::open_member_in_memory(reader, archive, format, member);
    delvix::decode::Piece piece;
    while (delvix::decode::read_member(reader, piece)) d.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    delvix::decode::close_member(reader);
    d.failure = reader.failure;
    d.passed = reader.failure.empty();
    return d;
}

bool crc16_format(ArchiveFormat f) {
    return f == ArchiveFormat::lzh || f == ArchiveFormat::arc || f == ArchiveFormat::pak || f == ArchiveFormat::zoo;
}

bool stored(std::string_view method) {
    return method == "stored" || method == "lh0" || method == "lz4" || method == "pm0";
}

// A member to damage: its archive, where it is, and what it decodes to intact.
struct Target {
    std::string archive;
    ArchiveFormat format;
    Member member;
    std::string intact;
};

std::vector<Target> intact_members(const std::filesystem::path& root) {
    std::vector<Target> targets;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = test_support::read_file(entry.path().string());
        ArchiveContents contents = delvix::lister::read_archive(bytes);
        if (!crc16_format(contents.format)) continue;
        delvix::decode::apply_method_table(contents);
        for (const Member& m : contents.members) {
            if (!delvix::decode::member_decodable(contents.format, m) || m.packed == 0 || m.packed > (1u << 20) ||
                stored(m.method))
                continue;
            Decoded d = decode(bytes, contents.format, m);
            if (d.passed) targets.push_back({bytes, contents.format, m, d.out});
        }
    }
    return targets;
}

TEST(DecodeDamage, ChangedPackedDataNeverPassesWithOtherBytes) {
    const std::vector<Target> targets = intact_members(std::filesystem::path(TESTS_DIR) / "fixtures");
    ASSERT_FALSE(targets.empty());
    // DELVIX_DAMAGE_MUTATIONS runs a longer loop by hand; the default keeps ctest quick.
    const char* wanted = std::getenv("DELVIX_DAMAGE_MUTATIONS");
    const long mutations = wanted ? std::atol(wanted) : 3000;
    std::mt19937_64 random(wanted && std::getenv("DELVIX_DAMAGE_SEED") ? std::atol(std::getenv("DELVIX_DAMAGE_SEED")) : 16);
    long harmless = 0, failed = 0, wrongly_passed = 0;
    for (long i = 0; i < mutations; ++i) {
        const Target& t = targets[random() % targets.size()];
        std::string damaged = t.archive;
        const uint64_t start = t.member.data_offset, length = t.member.packed;
        // Mostly one flipped bit, as a bad sector or a modem gives; else a few bits or a byte.
        const unsigned kind = random() % 4;
        const int flips = kind < 2 ? 1 : kind == 2 ? 2 + static_cast<int>(random() % 7) : 0;
        for (int f = 0; f < flips; ++f) damaged[start + random() % length] ^= static_cast<char>(1u << (random() % 8));
        if (kind == 3) damaged[start + random() % length] = static_cast<char>(random());
        if (damaged == t.archive) continue;
        const Decoded d = decode(damaged, t.format, t.member);
        if (!d.passed) ++failed;
        else if (d.out == t.intact) ++harmless;  // a change in padding bits or an unused tree node
        else {
            ++wrongly_passed;
            ADD_FAILURE() << "a damaged " << t.member.method << " member passed: " << t.member.name << " (mutation " << i << ")";
            if (const char* dump = std::getenv("DELVIX_DAMAGE_DUMP")) {
                if (FILE* f = std::fopen((std::string(dump) + "/damaged-" + std::to_string(i)).c_str(), "wb")) {
                    std::fwrite(damaged.data(), 1, damaged.size(), f);
                    std::fclose(f);
                }
            }
        }
    }
    std::printf("%ld mutations over %zu members: %ld failed, %ld decoded as before, %ld passed with other bytes\n",
                mutations, targets.size(), failed, harmless, wrongly_passed);
    EXPECT_EQ(wrongly_passed, 0);
}

// An lh4 member with one changed bit whose header's size and CRC-16 were made to agree with
// what it decodes to: only the end of its blocks tells the damage.
TEST(DecodeDamage, FlippedLh4MemberWithMatchingCrcFails) {
    const std::string bytes = test_support::read_file(std::string(TESTS_DIR) + "/fixtures/decode/lzh/lh4-flipped-crc.lzh");
    ArchiveContents contents = delvix::lister::read_archive(bytes);
    ASSERT_EQ(contents.members.size(), 1u);
    const Member m = contents.members.at(0);
    const Decoded d = decode(bytes, contents.format, m);
    EXPECT_EQ(d.out.size(), m.size);
    EXPECT_EQ(delvix::lister::crc16_arc(d.out), m.crc);
    EXPECT_NE(d.out, test_support::read_file(std::string(TESTS_DIR) + "/fixtures/decode/lzh/text.txt"));
    EXPECT_FALSE(d.passed);
    EXPECT_FALSE(d.failure.empty());
}

// Damage the loop above once let through, each with the CRC-16 of the intact member: a
// byte of the packed data set to another value, and the end check that now tells it.
TEST(DecodeDamage, SetBytesThatKeepTheCrcFail) {
    const struct {
        const char* archive;  // under tests/fixtures
        size_t member;        // its index in the archive
        uint64_t at;          // offset in the member's packed data
        unsigned char value;
        const char* failure;
    } cases[] = {
        // One literal for another: the lost one was the only use of its code in the block.
        {"archives/all.lzh", 1, 42, 0x95, "a block's code with a symbol the block never sends"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        std::string bytes = test_support::read_file(std::string(TESTS_DIR) + "/fixtures/" + c.archive);
        ArchiveContents contents = delvix::lister::read_archive(bytes);
        delvix::decode::apply_method_table(contents);
        ASSERT_LT(c.member, contents.members.size());
        const Member m = contents.members[c.member];
        ASSERT_TRUE(decode(bytes, contents.format, m).passed);
        ASSERT_LT(c.at, m.packed);
        bytes[m.data_offset + c.at] = static_cast<char>(c.value);
        const Decoded d = decode(bytes, contents.format, m);
        EXPECT_FALSE(d.passed);
        EXPECT_EQ(d.failure, c.failure);
    }
}

}  // namespace

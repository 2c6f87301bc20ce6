// The window reader under the header readers: a file read through its windows must list
// exactly as the same bytes held in memory, whatever the size of the headers and of the
// stretches between them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lister/archive_bytes.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/lister_test_support.h"
#include "tests/test_support.h"

namespace {

using lister_test::fixture_path;

// Stored members named M0.TXT, M1.TXT and so on, each filled with one letter. The closing zero
// byte ends the archive, without which the uncut file would not read as complete.
std::string lzh_of(size_t members, size_t data) {
    std::string out;
    for (size_t i = 0; i < members; ++i)
        out += lister_test::lzh_stored("M" + std::to_string(i) + ".TXT", std::string(data, static_cast<char>('a' + i % 26)));
    return out + '\0';
}

// All that a reading gives, members with their places in the file.
std::string described(const delvix::lister::ArchiveContents& c) {
    // The fixed name "x" keeps the file's path out of the text, so the two readings can differ
    // only in what was read. Offsets, method numbers and flags are added below so that a member
    // found at a wrong place shows too.
    std::string out = c.format == delvix::lister::ArchiveFormat::none ? "none: " + c.error + "\n" : delvix::lister::format_listing(c, "x");
    out += c.complete ? "complete\n" : "damage: " + c.damage + "\n";
    for (const delvix::lister::Member& m : c.members)
        out += std::to_string(m.data_offset) + " " + std::to_string(m.method_id) + " " + std::to_string(m.flags) + "\n";
    return out;
}

}  // namespace

TEST(ArchiveBytes, AFileListsExactlyAsItsBytesInMemory) {
    std::vector<std::pair<std::string, std::string>> archives;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TESTS_DIR) + "/lister_fixtures")) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".md") || name.ends_with(".sh")) continue;
        archives.emplace_back(name, test_support::read_file(entry.path()));
    }
    // Past the 64 KiB of the first tests and the 256 KiB of a sequential window.
    archives.emplace_back("many.lzh", lzh_of(3000, 100));
    // The two archives strain the windows differently: many.lzh has 3000 headers close together,
    // over 300,000 bytes in all, while here each 300 KiB of data is longer than a whole window, so
    // the next header is always outside it.
    archives.emplace_back("long.lzh", lzh_of(3, 300 * 1024));
    test_support::TempDir dir;
    for (const auto& [name, bytes] : archives) {
        // The whole file, then cuts that may fall in a header, in data or at the end marker. A
        // damaged file must give the same members and the same message both ways. substr takes
        // what there is when a fixture is shorter than 30 bytes.
        for (size_t cut : {bytes.size(), bytes.size() - 1, bytes.size() / 2, bytes.size() / 3 + 7, size_t{30}}) {
            SCOPED_TRACE(name + " cut at " + std::to_string(cut));
            const std::string part = bytes.substr(0, cut);
            const std::string path = dir.path + "/a";
            test_support::write_file(path, part);
            const delvix::lister::ArchiveContents from_file = delvix::lister::read_archive_file(path);
            EXPECT_EQ(described(from_file), described(delvix::lister::read_archive(part)));
            if (cut == bytes.size()) {
                EXPECT_TRUE(from_file.complete) << from_file.error << from_file.damage;
            }
        }
    }
}

TEST(ArchiveBytes, ReadsNothingPastItsEndOrItsHead) {
    test_support::TempDir dir;
    std::string bytes;
    // i * 7 alone would repeat every 256 bytes and hide a read from the wrong window; i / 251
    // shifts the pattern as it goes.
    for (int i = 0; i < 600000; ++i) bytes += static_cast<char>(i * 7 + i / 251);
    const std::string path = dir.path + "/b";
    test_support::write_file(path, bytes);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The reader works through fd, which has to stay open until the last read; the test closes it
    // itself.
    const delvix::lister::ArchiveBytes file = delvix::lister::ArchiveBytes::of_file(fd, bytes.size());
    const delvix::lister::ArchiveBytes memory = delvix::lister::ArchiveBytes::of_memory(bytes);
    for (const delvix::lister::ArchiveBytes* b : {&file, &memory}) {
        const delvix::lister::ArchiveBytes head = b->head(1000);
        EXPECT_EQ(head.size(), 1000u);
        EXPECT_EQ(delvix::lister::le32(head, 996), delvix::lister::le32(std::string_view(bytes), 996));
        // Bytes 997 to 1000 are wanted and the head ends at 999, so the result is 0 although the
        // file itself goes on.
        EXPECT_EQ(delvix::lister::le32(head, 997), 0u);
        EXPECT_FALSE(fits(head, 999, 2));
        EXPECT_FALSE(fits(*b, bytes.size() - 3, 4));
        // Offset plus length would wrap to 0 here and seem to fit.
        EXPECT_FALSE(fits(*b, UINT64_MAX, 1));
        EXPECT_TRUE(within(*b, bytes.size(), 0));
        // Scattered and sequential reads, each checked against the bytes themselves.
        for (uint64_t at : {uint64_t{5}, uint64_t{190000}, uint64_t{4095}, uint64_t{4096}, uint64_t{70000},
                            uint64_t{8}, uint64_t{599992}, uint64_t{300000}, uint64_t{330000}}) {
            // The order jumps forwards and back, so a window has to be replaced and an earlier
            // place read again. At 4095 the eight bytes cross a 4096 boundary, and 599992 takes
            // the last eight of the file.
            EXPECT_EQ(delvix::lister::le64(*b, at), delvix::lister::le64(std::string_view(bytes), at)) << at;
        }
        EXPECT_EQ(delvix::lister::slice(*b, 65530, 70000), bytes.substr(65530, 70000));
        // One of the two bytes exists, but a slice is given whole or not at all.
        EXPECT_EQ(delvix::lister::slice(*b, 599999, 2), "");
    }
    close(fd);
}

TEST(ArchiveBytes, HeaderCrcWithItsFieldBlankedAcrossWindows) {
    std::string bytes;
    for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 13 + i / 509);
    const delvix::lister::ArchiveBytes memory = delvix::lister::ArchiveBytes::of_memory(bytes);
    struct Case {
        // zeroed is a place in the archive, not in the range. The two blanked bytes must both lie
        // within the range: 100 + 200000 ends at 200100, so 200098 is the last that fits.
        uint64_t offset, length, zeroed;
        bool ok;
    } cases[] = {
        {0, 300000, 65535, true},  // the blanked field straddles a step
        {10, 2, 10, true},
        {100, 200000, 200098, true},
        {100, 200000, 200099, false},  // the field would end past the range
        {100, 50, 99, false},
        {299000, 1001, 299000, false},  // past the end
    };
    for (const Case& k : cases) {
        uint16_t crc = 0;
        EXPECT_EQ(delvix::lister::crc16_arc_blanking(memory, k.offset, k.length, k.zeroed, crc), k.ok) << k.zeroed;
        if (!k.ok) continue;
        // The expected value comes from a copy with the two bytes really set to zero, at zeroed
        // less offset: 200098 becomes 199998.
        std::string copy = bytes.substr(k.offset, k.length);
        copy[k.zeroed - k.offset] = copy[k.zeroed - k.offset + 1] = '\0';
        EXPECT_EQ(crc, delvix::lister::crc16_arc(copy)) << k.zeroed;
    }
}

#pragma once
// Helpers the lister tests share: fixtures, member paths, little-endian writers, and the
// walk over a table of what the archivers report for the fixture archives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "decode/method_table.h"
#include "lister/archive_listing.h"
#include "tests/test_support.h"

namespace lister_test {

inline std::string fixture_path(const std::string& name) {
    return std::string(TESTS_DIR) + "/lister_fixtures/" + name;
}

inline std::string fixture(const std::string& name) { return test_support::read_file(fixture_path(name)); }

inline std::string path_of(const delvix::lister::Member& m) { return m.directory.empty() ? m.name : m.directory + "/" + m.name; }

inline std::vector<std::string> paths(const delvix::lister::ArchiveContents& c) {
    std::vector<std::string> out;
    for (const auto& m : c.members) out.push_back(path_of(m));
    return out;
}

using test_support::put16;
using test_support::put32;
using test_support::put64;

// One stored member of an LZH behind a level-0 header; an archive is such members and a 0 byte.
inline std::string lzh_stored(const std::string& name, const std::string& data) {
    std::string body = "-lh0-";
    put32(body, data.size());
    put32(body, data.size());
    put32(body, 0);
    body += '\x20';
    body += '\0';
    body += static_cast<char>(name.size());
    body += name;
    put16(body, 0);
    uint8_t sum = 0;
    for (char c : body) sum = static_cast<uint8_t>(sum + c);
    return std::string(1, static_cast<char>(body.size())) + static_cast<char>(sum) + body + data;
}

// One member of a fixture as the archivers report it. Only the ZIP and ARJ tables give
// encrypted, only ZIP gives decodable; the other rows keep these defaults unused.
struct Expected {
    const char* file;
    const char* path;
    uint64_t size;
    uint32_t crc;
    const char* method;
    bool encrypted = false;
    bool decodable = true;
};

// Rows of one file stand together, in member order. Each file is read once and must give
// exactly its rows: path, size, CRC (of crc_bits bits) and method (named by the table of
// methods, as fv and the search name it), then whatever a format
// checks beyond that (more), under the same trace.
inline void check_real_archives(std::span<const Expected> table, delvix::lister::ArchiveFormat format, int crc_bits,
                                const std::function<void(const Expected&, const delvix::lister::Member&)>& more) {
    std::string current;
    delvix::lister::ArchiveContents contents;
    size_t index = 0;
    for (const Expected& e : table) {
        if (current != e.file) {
            if (!current.empty()) {
                EXPECT_EQ(index, contents.members.size()) << current;
            }
            current = e.file;
            contents = delvix::lister::read_archive(fixture(e.file));
            delvix::decode::apply_method_table(contents);
            ASSERT_EQ(contents.format, format) << e.file;
            EXPECT_TRUE(contents.complete) << e.file << ": " << contents.damage;
            index = 0;
        }
        ASSERT_LT(index, contents.members.size()) << e.file;
        const delvix::lister::Member& m = contents.members[index++];
        SCOPED_TRACE(std::string(e.file) + " " + e.path);
        EXPECT_EQ(path_of(m), e.path);
        EXPECT_EQ(m.size, e.size);
        EXPECT_EQ(m.crc, e.crc);
        EXPECT_EQ(m.crc_bits, crc_bits);
        EXPECT_EQ(m.method, e.method);
        more(e, m);
    }
    EXPECT_EQ(index, contents.members.size()) << current;
}

}  // namespace lister_test

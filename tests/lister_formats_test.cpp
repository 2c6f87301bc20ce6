/*
 * Tests the table of archive formats and the choice of a reader for given bytes. The first two
 * tests look formats up by enum and by extension. The others build small ARJ and ARC archives byte
 * by byte, so that one input carries the marks of two formats or has headers of a chosen length.
 * Detection and reading are checked separately, because the format found first is not in each case
 * the one the finished listing reports.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lister/archive_formats.h"
#include "lister/byte_reader.h"
#include "lister/format_registry.h"
#include "tests/lister_test_support.h"
#include "tests/test_support.h"

using delvix::lister::ArchiveFormat;

namespace {

TEST(ArchiveFormats, EachFormatIsFoundByItsEnumAndByItsExtension) {
    for (const delvix::lister::FormatInfo& f : delvix::lister::ARCHIVE_FORMATS) {
        EXPECT_EQ(delvix::lister::format_info(f.format), &f) << f.extension;
        // The address is compared, not the content, so two rows sharing an extension would fail
        // here.
        EXPECT_EQ(delvix::lister::format_by_extension(f.extension), &f) << f.extension;
        EXPECT_TRUE(delvix::lister::is_archive_extension(f.extension)) << f.extension;
    }
    EXPECT_EQ(delvix::lister::format_info(delvix::lister::ArchiveFormat::none), nullptr);
}

TEST(ArchiveFormats, ShortenedExtensionsAreArchivesThatNameNoFormat) {
    struct Case {
        std::string_view extension;
        bool archive;
    };
    // Being an archive extension and naming a format are separate answers: ".ZI" gives the first
    // but not the second. A lone "." counts while an empty string does not, and lower case is not
    // matched.
    const Case cases[] = {
        {".ZI", true},    {".A", true},     {".", true},      {".ARJ ", true},
        {".ZIP ", false}, {".ZIPX", false}, {".TXT", false},  {".zip", false},
        {".PA", true},    {".LZ", true},    {".ZO", true},    {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(delvix::lister::is_archive_extension(c.extension), c.archive) << '"' << c.extension << '"';
        EXPECT_EQ(delvix::lister::format_by_extension(c.extension), nullptr) << '"' << c.extension << '"';
    }
}

}  // namespace

namespace {

using lister_test::put16;
using lister_test::put32;

// An ARJ block: its basic header (type 2 is the main header), its CRC and extended headers
// of the given sizes.
std::string arj_block(uint8_t type, uint32_t at_16, const std::vector<size_t>& extended = {}) {
    std::string basic{30, 11, 1, 0, 0, 0, static_cast<char>(type), 0};
    // The 8 bytes before make the third value land at offset 16 of the basic header, which is
    // offset 20 of the block, behind id and size.
    for (int i = 0; i < 4; ++i) put32(basic, i == 2 ? at_16 : 0);
    for (int i = 0; i < 3; ++i) put16(basic, 0);
    basic += std::string("A.ARJ\0\0", 7);
    std::string block = "\x60\xea";
    put16(block, basic.size());
    block += basic;
    put32(block, delvix::lister::crc32_ieee(basic));
    for (size_t size : extended) {
        put16(block, size);
        // The 4 bytes after the extended header, where its CRC belongs, are filled with 'e' as
        // well; no real CRC is computed for them.
        block += std::string(size + 4, 'e');
    }
    put16(block, 0);
    return block;
}

// The lengths are given because a plain literal would end at its first NUL.
const std::string ARJ_END("\x60\xea\0\0", 4);
const std::string ARC_END("\x1a\0", 2);

std::string arc_stored(const std::string& name, const std::string& data, int type = 2) {
    std::string header = "\x1a";
    header += static_cast<char>(type);
    std::string field = name;
    // The name field has a fixed width: shorter names are padded with NUL, longer ones cut. The
    // header comes to 1 + 1 + 13 + 4 + 4 + 2 + 4 = 29 bytes before the data.
    field.resize(13, '\0');
    header += field;
    put32(header, data.size());
    put32(header, 0);
    put16(header, 0);
    put32(header, data.size());
    return header + data;
}

}  // namespace

// When several formats could claim a file, the first test in the table's order wins; a
// ZIP found only by its end record loses to every format that starts the file.
TEST(FormatRegistry, DetectionOrderDecidesBetweenFormatsThatMatch) {
    const std::string zip = lister_test::fixture("nested.zip");
    std::string zip_with_zoo_tag = "PK\x03\x04" + std::string(16, '\0');
    // 4 signature bytes and 16 zeros put the tag at offset 20, the same place arj_block gives it.
    put32(zip_with_zoo_tag, 0xFDC4A7DC);
    zip_with_zoo_tag += std::string(20, '\0');
    // The two results can differ. An ARJ header with the ZOO tag is claimed as ZOO, fails to read
    // as one and is not tried as ARJ again; an ARC file using method 10 is reported as PAK once it
    // has been read.
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<ArchiveFormat> detected, listed;  // nullopt: no format
    } cases[] = {
        {"ZIP header before a ZOO tag", zip_with_zoo_tag, ArchiveFormat::zip, ArchiveFormat::zip},
        {"ARJ main header holding a ZOO tag", arj_block(2, 0xFDC4A7DC) + ARJ_END, ArchiveFormat::zoo, std::nullopt},
        {"ARJ", arj_block(2, 0) + ARJ_END, ArchiveFormat::arj, ArchiveFormat::arj},
        {"LZH holding a ZIP", lister_test::lzh_stored("IN.ZIP", zip) + '\0', ArchiveFormat::lzh, ArchiveFormat::lzh},
        {"ARC holding a ZIP", arc_stored("IN.ZIP", zip) + ARC_END, ArchiveFormat::arc, ArchiveFormat::arc},
        {"ARC with a PAK method", arc_stored("A.TXT", "x", 10) + ARC_END, ArchiveFormat::arc, ArchiveFormat::pak},
        {"ZIP behind other bytes", "MZ" + std::string(100, 'x') + zip, ArchiveFormat::zip, ArchiveFormat::zip},
        {"text", "just text, no archive\n", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const delvix::lister::ArchiveBytes bytes = delvix::lister::ArchiveBytes::of_memory(c.bytes);
        const delvix::lister::FormatReader* found = delvix::lister::detect_format(bytes, bytes);
        // Stops on a mismatch, so that c.detected holds a value wherever it is dereferenced below.
        ASSERT_EQ(found != nullptr, c.detected.has_value());
        if (found) {
            EXPECT_EQ(found->names.format, *c.detected);
        }
        const delvix::lister::ArchiveContents contents = delvix::lister::read_archive(c.bytes);
        EXPECT_EQ(contents.format, c.listed.value_or(ArchiveFormat::none)) << contents.error;
    }
}

// Of a file, the tests of first headers see its first 64 KiB: an ARJ main header whose
// extended headers run past them is no archive there, though the same bytes in memory are.
TEST(FormatRegistry, FirstHeadersAreTestedOnTheHeadOfAFile) {
    // Each size fits its 16-bit field, and together the two headers take 2 * 40006 = 80012 bytes,
    // more than the 65536 of the head.
    const std::string arj = arj_block(2, 0, {40000, 40000}) + ARJ_END;
    EXPECT_EQ(delvix::lister::read_archive(arj).format, ArchiveFormat::arj);
    test_support::TempDir dir;
    test_support::write_file(dir.path + "/long.arj", arj);
    delvix::lister::ArchiveContents from_file = delvix::lister::read_archive_file(dir.path + "/long.arj");
    EXPECT_EQ(from_file.format, ArchiveFormat::none);
    EXPECT_EQ(from_file.error, "not a ZIP, ARC, PAK, LZH, ZOO or ARJ archive");
}

#include <gtest/gtest.h>

#include <string_view>

#include "lister/archive_formats.h"

namespace {

TEST(ArchiveFormats, EachFormatIsFoundByItsEnumAndByItsExtension) {
    for (const fv::FormatInfo& f : fv::ARCHIVE_FORMATS) {
        EXPECT_EQ(fv::format_info(f.format), &f) << f.extension;
        EXPECT_EQ(fv::format_by_extension(f.extension), &f) << f.extension;
        EXPECT_TRUE(fv::is_archive_extension(f.extension)) << f.extension;
    }
    EXPECT_EQ(fv::format_info(fv::ArchiveFormat::none), nullptr);
}

TEST(ArchiveFormats, ShortenedExtensionsAreArchivesThatNameNoFormat) {
    struct Case {
        std::string_view extension;
        bool archive;
    };
    const Case cases[] = {
        {".ZI", true},    {".A", true},     {".", true},      {".ARJ ", true},
        {".ZIP ", false}, {".ZIPX", false}, {".TXT", false},  {".zip", false},
        {".PA", true},    {".LZ", true},    {".ZO", true},    {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fv::is_archive_extension(c.extension), c.archive) << '"' << c.extension << '"';
        EXPECT_EQ(fv::format_by_extension(c.extension), nullptr) << '"' << c.extension << '"';
    }
}

}  // namespace

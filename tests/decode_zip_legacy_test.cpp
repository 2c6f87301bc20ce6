#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/zip_legacy.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"
#include "tests/test_support.h"

namespace {

using namespace delvix::decode;

struct Decoded {
    Step last = Step::failed;
    std::string out;
    std::string error;
};

Decoded decode(OpenDecoder open, std::string_view packed, uint64_t size, unsigned variant) {
    Decoded d;
    PackedInput in;
    open_packed_memory(in, packed);
    MethodParams p;
    p.size = size;
    p.variant = variant;
    MethodDecoder dec;
    if (!open(dec, in, p, d.error)) return d;
    Piece piece;
    while ((d.last = decoder_next(dec, piece, d.error)) == Step::more) d.out.append(reinterpret_cast<const char*>(piece.data), piece.size);
    close_decoder(dec);
    return d;
}

TEST(ZipLegacy, RealExamples) {
    for (const char* name : {"example-s.zip", "example-r.zip", "example-i.zip"}) {
        std::string path = std::string(TESTS_DIR) + "/fixtures/decode/" + name;
        std::string bytes = test_support::read_file(path);
        fv::ArchiveContents c = fv::read_archive(bytes);
        ASSERT_EQ(c.members.size(), 1u);
        const fv::Member& m = c.members[0];
        std::string_view packed = std::string_view(bytes).substr(m.data_offset, m.packed);
        OpenDecoder open = m.method_id == 1 ? open_zip_shrink : m.method_id == 6 ? open_zip_implode : open_zip_reduce;
        unsigned variant = m.method_id == 6 ? m.flags : m.method_id - 1;
        Decoded d = decode(open, packed, m.size, variant);
        EXPECT_EQ(d.last, Step::end) << name << " " << d.error;
        EXPECT_EQ(d.out.size(), m.size) << name;
        EXPECT_EQ(fv::crc32_ieee(d.out), m.crc) << name;
    }
}

}  // namespace

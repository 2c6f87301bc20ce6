// Times the Deflate64 decoder on the method-9 members of ZIP files, and zlib's inflate on
// their method-8 members for comparison, from memory, with the decoded bytes only counted
// and CRC-checked. Built and run by deflate64-bench.sh.
//   deflate64_bench RUNS FILE.zip...
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decode/deflate64.h"
#include "lister/archive_listing.h"
#include "lister/byte_reader.h"

namespace {

std::string read_all(const char* path) {
    std::string bytes;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    return bytes;
}

// Decodes once; the CRC of what came out, and false on failure.
bool decode_deflate64(std::string_view packed, const lister::Member& m, uint32_t& crc, uint64_t& size) {
    using namespace delvix::decode;
    PackedInput in;
    open_packed_memory(in, packed);
    MethodParams params;
    params.size = m.size;
    MethodDecoder decoder;
    std::string error;
    if (!open_deflate64(decoder, in, params, error)) return false;
    uLong c = crc32(0, nullptr, 0);
    size = 0;
    Step step;
    Piece piece;
    while ((step = decoder_next(decoder, piece, error)) == Step::more) {
        c = crc32(c, piece.data, static_cast<uInt>(piece.size));
        size += piece.size;
    }
    close_decoder(decoder);
    crc = static_cast<uint32_t>(c);
    if (step == Step::failed) std::fprintf(stderr, "%s: %s\n", m.name.c_str(), error.c_str());
    return step == Step::end;
}

bool decode_zlib(std::string_view packed, const lister::Member& m, uint32_t& crc, uint64_t& size) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    static unsigned char out[64 * 1024];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    uLong c = crc32(0, nullptr, 0);
    size = 0;
    int rc;
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t n = sizeof out - z.avail_out;
        c = crc32(c, out, static_cast<uInt>(n));
        size += n;
    } while (rc == Z_OK);
    inflateEnd(&z);
    crc = static_cast<uint32_t>(c);
    (void)m;
    return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: deflate64_bench RUNS FILE.zip...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    int status = 0;
    for (int a = 2; a < argc; ++a) {
        const std::string bytes = read_all(argv[a]);
        const lister::ArchiveContents contents = lister::read_archive(bytes);
        for (const lister::Member& m : contents.members) {
            if (m.method_id != 8 && m.method_id != 9) continue;
            const std::string_view packed = std::string_view(bytes).substr(m.data_offset, m.packed);
            double best = 1e30;
            bool ok = true;
            for (int r = 0; r < runs && ok; ++r) {
                uint32_t crc = 0;
                uint64_t size = 0;
                const auto t0 = std::chrono::steady_clock::now();
                ok = m.method_id == 9 ? decode_deflate64(packed, m, crc, size) : decode_zlib(packed, m, crc, size);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                ok = ok && crc == m.crc && size == m.size;
                best = std::min(best, s);
            }
            if (!ok) {
                std::fprintf(stderr, "%s %s: wrong output\n", argv[a], m.name.c_str());
                status = 1;
                continue;
            }
            std::printf("%-28s %-10s %9.1f MB  %8.1f MB/s  (%s)\n", m.name.c_str(),
                        m.method_id == 9 ? "deflate64" : "deflate", m.size / 1e6, m.size / 1e6 / best,
                        m.method_id == 9 ? "delvix" : "zlib inflate, for comparison");
        }
    }
    return status;
}

#include <archive.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "decode/library_methods.h"

namespace delvix::decode {

namespace {

// libarchive decodes ZIP's PPMd (variant I, revision 1) only inside a ZIP stream, so it is
// handed one of its own making: a local header for a single member of method 98, then the
// member's packed bytes straight from the packed input, and nothing after them.
constexpr unsigned ZIP_PPMD = 98;
constexpr uint32_t LOCAL_SIGNATURE = 0x04034B50;
constexpr uint16_t ZIP64_EXTRA = 0x0001;
constexpr size_t LOCAL_FIXED = 30;      // bytes of a local header before the name
constexpr size_t ZIP64_FIELD = 4 + 16;  // id, length, decoded size, packed size
constexpr size_t HEADER_SIZE = LOCAL_FIXED + 1 + ZIP64_FIELD;  // a one-letter name

// The packed data begins with 16 bits: order - 1 (4), model memory in MiB - 1 (8) and the
// restoration method (4: 0 restart, 1 cut off, 2 freeze; no other exists). The memory field
// can ask for 256 MiB at most, what 7-Zip's -mx=9 asks for on a large member: every model a
// header can name is decoded, and a forged header costs no more than a real one.
constexpr unsigned MIN_ORDER = 2;
constexpr unsigned LAST_RESTORATION = 2;

struct PpmdState {
    PackedInput* in = nullptr;
    archive* reader = nullptr;
    std::array<unsigned char, HEADER_SIZE> header{};
    bool header_given = false;
    const unsigned char* block = nullptr;  // decoded by libarchive, not yet given out
    size_t block_left = 0;
    bool ended = false;
    ~PpmdState() {
        if (reader) archive_read_free(reader);
    }
};

void put_le(unsigned char* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Sizes go in the ZIP64 field whatever they are, so that one header shape fits every member.
// libarchive decodes PPMd to the stream's end mark and uses the sizes and the CRC only for
// its own checks at the end, which this decoder leaves to the member reader.
void write_local_header(PpmdState& s, uint64_t size, uint64_t packed) {
    unsigned char* h = s.header.data();
    put_le(h + 0, LOCAL_SIGNATURE, 4);
    put_le(h + 4, 63, 2);  // version needed
    put_le(h + 8, ZIP_PPMD, 2);
    put_le(h + 18, 0xFFFFFFFF, 4);
    put_le(h + 22, 0xFFFFFFFF, 4);
    put_le(h + 26, 1, 2);  // name length
    put_le(h + 28, ZIP64_FIELD, 2);
    h[LOCAL_FIXED] = 'm';
    put_le(h + LOCAL_FIXED + 1, ZIP64_EXTRA, 2);
    put_le(h + LOCAL_FIXED + 3, 16, 2);
    put_le(h + LOCAL_FIXED + 5, size, 8);
    put_le(h + LOCAL_FIXED + 13, packed, 8);
}

// libarchive's read callback: the header, then each block of the packed input in place
// (libarchive keeps the pointer only until its next call, before which no refill runs).
la_ssize_t feed(archive*, void* client, const void** buffer) {
    auto& s = *static_cast<PpmdState*>(client);
    if (!s.header_given) {
        s.header_given = true;
        *buffer = s.header.data();
        return static_cast<la_ssize_t>(s.header.size());
    }
    PackedInput& in = *s.in;
    if (in.pos == in.end && !refill(in)) return 0;
    *buffer = in.pos;
    const size_t n = static_cast<size_t>(in.end - in.pos);
    in.pos = in.end;
    return static_cast<la_ssize_t>(n);
}

// libarchive turns the header's DOS time into a time_t with mktime, and glibc refreshes its
// copy of TZ there under a lock of its own that ThreadSanitizer cannot see: one header at a
// time keeps the sanitizer's runs clean, at the cost of a few microseconds a member.
std::mutex header_lock;


Step ppmd_next(void* state, Piece& piece, std::string& error) {
    auto& s = *static_cast<PpmdState*>(state);
    if (s.block_left == 0) {
        if (s.ended) return Step::end;
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(s.reader, &data, &size, &offset);
        if (r == ARCHIVE_EOF) {
            s.ended = true;
            return Step::end;
        }
        if (r == ARCHIVE_FATAL) {
            // libarchive takes a symbol it cannot decode for the stream's end, so inside a
            // stream it fails only when the input runs out.
            if (s.in->short_read) error = "archive cannot be read to the member's end";
            else error = input_done(*s.in) ? "packed data ends early" : "bad PPMd data";
            return Step::failed;
        }
        // A warning comes only with the last block, from libarchive's own size and CRC
        // checks: the member reader makes them itself.
        if (r != ARCHIVE_OK) s.ended = true;
        s.block = static_cast<const unsigned char*>(data);
        s.block_left = data ? size : 0;
        if (s.block_left == 0) {
            s.ended = true;
            return Step::end;
        }
    }
    const size_t n = std::min(s.block_left, OUTPUT_PIECE);
    piece = {s.block, n};
    s.block += n;
    s.block_left -= n;
    return Step::more;
}

}  // namespace

bool open_zip_ppmd(MethodDecoder& d, PackedInput& in, const MethodParams& params, std::string& error) {
    if (in.pos == in.end) refill(in);
    if (in.end - in.pos < 2) {
        error = in.short_read ? "archive cannot be read to the member's end" : "packed data ends early";
        return false;
    }
    const unsigned fields = in.pos[0] | in.pos[1] << 8;
    const unsigned order = (fields & 0x0F) + 1;
    const unsigned restoration = fields >> 12;
    if (order < MIN_ORDER) {
        error = "bad PPMd header: order " + std::to_string(order);
        return false;
    }
    if (restoration > LAST_RESTORATION) {
        error = "bad PPMd header: restoration method " + std::to_string(restoration);
        return false;
    }

    return open_state<PpmdState, ppmd_next>(d, error, [&](PpmdState& s, std::string& why) {
        s.in = &in;
        const uint64_t packed = static_cast<uint64_t>(in.end - in.pos) + in.unread;
        write_local_header(s, params.size_known ? params.size : 0, packed);
        s.reader = archive_read_new();
        if (!s.reader || archive_read_support_format_zip_streamable(s.reader) != ARCHIVE_OK ||
            archive_read_set_format_option(s.reader, "zip", "ignorecrc32", "1") != ARCHIVE_OK) {
            why = "out of memory";
            return false;
        }
        archive_entry* entry = nullptr;
        std::unique_lock<std::mutex> one_header(header_lock);
        if (archive_read_open(s.reader, &s, nullptr, feed, nullptr) != ARCHIVE_OK ||
            archive_read_next_header(s.reader, &entry) != ARCHIVE_OK) {
            why = std::string("libarchive: ") +
                  (archive_error_string(s.reader) ? archive_error_string(s.reader) : "no member");
            return false;
        }
        return true;
    });
}

}  // namespace delvix::decode

#include "decode/packed_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace delvix::decode {

void open_packed_file(PackedInput& in, int fd, uint64_t offset, uint64_t length) {
    in = PackedInput();
    in.fd = fd;
    in.file_offset = offset;
    in.unread = length;
}

void open_packed_memory(PackedInput& in, std::string_view bytes) {
    in = PackedInput();
    in.pos = reinterpret_cast<const unsigned char*>(bytes.data());
    in.end = in.pos + bytes.size();
}

namespace {

// Reads exactly size bytes at the input's offset; false when the file gives fewer.
bool pread_all(PackedInput& in, unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(in.fd, out + done, size - done, static_cast<off_t>(in.file_offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    in.file_offset += size;
    return true;
}

}  // namespace

bool refill(PackedInput& in) {
    if (in.unread == 0 || in.fd < 0 || in.short_read) return false;
    size_t want = in.unread < PACKED_BLOCK ? static_cast<size_t>(in.unread) : PACKED_BLOCK;
    // Only as much as this member needs: a tiny member does not pay for clearing a whole block.
    if (in.buffer.size() < want) in.buffer.resize(want);
    if (!pread_all(in, in.buffer.data(), want)) {
        in.short_read = true;
        in.unread = 0;
        in.pos = in.end = in.buffer.data();
        return false;
    }
    in.unread -= want;
    in.pos = in.buffer.data();
    in.end = in.pos + want;
    return true;
}

bool read_rest(PackedInput& in, std::vector<unsigned char>& out) {
    out.assign(in.pos, in.end);
    in.pos = in.end;
    if (in.unread > 0 && in.fd >= 0 && !in.short_read) {
        size_t have = out.size();
        out.resize(have + static_cast<size_t>(in.unread));
        if (!pread_all(in, out.data() + have, static_cast<size_t>(in.unread))) {
            in.short_read = true;
            out.resize(have);
        }
        in.unread = 0;
    }
    return !in.short_read;
}

}  // namespace delvix::decode

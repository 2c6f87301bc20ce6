#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lister/byte_reader.h"

namespace fv {

// An archive file read on demand with pread, never mapped: a file that shrinks while it
// is read gives zeros and failed fits(), as bytes past the end of a buffer do, never a
// signal. Two small windows are kept, one for sequential reading (a central directory)
// and one for scattered look-ups (local headers); each miss reads little.
class FileBytes {
public:
    FileBytes(int fd, uint64_t size);
    uint64_t size() const { return size_; }
    // Makes [offset, offset + length) readable through at(); false when the file does not
    // hold it (any more).
    bool load(uint64_t offset, uint64_t length) const;
    // The byte at offset; only after a load() that covers it.
    unsigned char at(uint64_t offset) const;
    // Where the byte at offset is held; only right after a load() that covers it, for as
    // many bytes as that load asked for.
    const char* loaded(uint64_t offset) const {
        const Window& w = windows_[last_];
        return w.bytes.data() + (offset - w.base);
    }

private:
    struct Window {
        std::string bytes;
        uint64_t base = 0;
        uint64_t used = 0;  // the access count when last used
    };
    int fd_;
    uint64_t size_;
    mutable Window windows_[2];
    mutable uint64_t clock_ = 0;
    mutable int last_ = 0;
};

inline bool fits(const FileBytes& bytes, uint64_t offset, uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset && bytes.load(offset, length);
}

inline uint8_t le8(const FileBytes& bytes, uint64_t offset) { return fits(bytes, offset, 1) ? bytes.at(offset) : 0; }

inline uint16_t le16(const FileBytes& bytes, uint64_t offset) {
    if (!fits(bytes, offset, 2)) return 0;
    return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

inline uint32_t le32(const FileBytes& bytes, uint64_t offset) {
    if (!fits(bytes, offset, 4)) return 0;
    return static_cast<uint32_t>(le16(bytes, offset)) | static_cast<uint32_t>(le16(bytes, offset + 2)) << 16;
}

inline uint64_t le64(const FileBytes& bytes, uint64_t offset) {
    if (!fits(bytes, offset, 8)) return 0;
    return static_cast<uint64_t>(le32(bytes, offset)) | static_cast<uint64_t>(le32(bytes, offset + 4)) << 32;
}

// A copy of the bytes, or an empty string when they are not all there.
std::string slice(const FileBytes& bytes, uint64_t offset, uint64_t length);

// The first offset >= from where "PK" starts, or npos.
uint64_t find_pk(const FileBytes& bytes, uint64_t from);
inline uint64_t find_pk(std::string_view bytes, uint64_t from) {
    size_t hit = bytes.find("PK", from);
    return hit == std::string_view::npos ? std::string_view::npos : hit;
}

}  // namespace fv

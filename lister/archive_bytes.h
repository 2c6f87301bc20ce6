#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace delvix::lister {

// The bytes of an archive as the header readers see them: a file read on demand with pread
// into two small windows (never mapped, never read whole), or bytes already in memory. A
// file that shrinks while it is read gives zeros and failed fits(), as bytes past the end
// of a buffer do, never a signal. Of the two windows one follows sequential reading (a
// chain of headers, a central directory) and one scattered look-ups (local headers); a
// miss reads little, and a window holds no more than the largest header asked for.
class ArchiveBytes {
public:
    static ArchiveBytes of_file(int fd, uint64_t size);
    // The size bytes of a file from base on, seen as if they were the whole file.
    static ArchiveBytes of_file_part(int fd, uint64_t base, uint64_t size);
    static ArchiveBytes of_memory(std::string_view bytes);

    uint64_t size() const { return size_; }
    // The same source seen only up to length: what a test of the first header may look at.
    ArchiveBytes head(uint64_t length) const;

    // Makes [offset, offset + length) readable through at() and loaded(); false when the
    // source does not hold it (any more).
    bool load(uint64_t offset, uint64_t length) const;
    // The byte at offset; only after a load() that covers it.
    unsigned char at(uint64_t offset) const;
    // Where the byte at offset is held; only right after a load() that covers it, for as
    // many bytes as that load asked for.
    const char* loaded(uint64_t offset) const {
        if (fd_ < 0) return memory_ + offset;
        const Window& w = windows_[last_];
        return w.bytes.data() + (offset - w.base);
    }

private:
    struct Window {
        std::string bytes;
        uint64_t base = 0;
        uint64_t used = 0;  // the access count when last used
    };
    ArchiveBytes() = default;

    int fd_ = -1;                     // -1 for bytes in memory
    uint64_t base_ = 0;               // where offset 0 lies in the file
    const char* memory_ = nullptr;    // those bytes; the windows stay empty
    uint64_t size_ = 0;
    mutable Window windows_[2];
    mutable uint64_t clock_ = 0;
    mutable int last_ = 0;
};

// Whether [offset, offset + length) lies inside the archive, without reading it: for data
// that is only skipped (a member's packed bytes, a header nobody looks into).
inline bool within(const ArchiveBytes& bytes, uint64_t offset, uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

// Whether the archive holds [offset, offset + length), read so that le*() and slice() can
// take it. Only for header bytes, whose length the format bounds.
inline bool fits(const ArchiveBytes& bytes, uint64_t offset, uint64_t length) {
    return within(bytes, offset, length) && bytes.load(offset, length);
}

inline uint8_t le8(const ArchiveBytes& bytes, uint64_t offset) { return fits(bytes, offset, 1) ? bytes.at(offset) : 0; }

inline uint16_t le16(const ArchiveBytes& bytes, uint64_t offset) {
    if (!fits(bytes, offset, 2)) return 0;
    return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

inline uint32_t le32(const ArchiveBytes& bytes, uint64_t offset) {
    if (!fits(bytes, offset, 4)) return 0;
    return static_cast<uint32_t>(le16(bytes, offset)) | static_cast<uint32_t>(le16(bytes, offset + 2)) << 16;
}

inline uint64_t le64(const ArchiveBytes& bytes, uint64_t offset) {
    if (!fits(bytes, offset, 8)) return 0;
    return static_cast<uint64_t>(le32(bytes, offset)) | static_cast<uint64_t>(le32(bytes, offset + 4)) << 32;
}

// A copy of the bytes, or an empty string when they are not all there.
std::string slice(const ArchiveBytes& bytes, uint64_t offset, uint64_t length);

// The first offset >= from where "PK" starts, or npos.
uint64_t find_pk(const ArchiveBytes& bytes, uint64_t from);

// CRC-16/ARC of [offset, offset + length) with the two bytes at zeroed taken as zeros,
// read a window at a time: a header's check over itself with its own CRC field blanked.
// False when the bytes are not all there.
bool crc16_arc_blanking(const ArchiveBytes& bytes, uint64_t offset, uint64_t length, uint64_t zeroed, uint16_t& crc);

}  // namespace delvix::lister

/*
 * Gives archive readers byte access to a buffer in memory or to a range of a file, without holding
 * a large file whole. For a file, load() brings a range into one of two windows and at() then
 * looks only in those, so a range has to be loaded before its bytes are read. The windows change
 * even in const calls and share one clock that picks the less recently used for replacement. The
 * free functions at the end build on load() to copy, search and checksum ranges.
 */
#include "lister/archive_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lister/byte_reader.h"

namespace delvix::lister {

namespace {

constexpr uint64_t SCATTERED_READ = 4096;         // bytes: a header and its neighbours
constexpr uint64_t SEQUENTIAL_READ = 256 * 1024;  // bytes: the next stretch of a directory
constexpr uint64_t CRC_STEP = 64 * 1024;          // bytes checked a window at a time

}  // namespace

ArchiveBytes ArchiveBytes::of_file(int fd, uint64_t size) {
    ArchiveBytes bytes;
    bytes.fd_ = fd;
    bytes.size_ = size;
    return bytes;
}

// Offsets stay relative to the part, and only pread() adds base_: with base 512, offset 10 reads
// file byte 522.
ArchiveBytes ArchiveBytes::of_file_part(int fd, uint64_t base, uint64_t size) {
    ArchiveBytes bytes = of_file(fd, size);
    bytes.base_ = base;
    return bytes;
}

// Keeps a pointer and copies nothing, so the memory must outlive this object and its copies.
ArchiveBytes ArchiveBytes::of_memory(std::string_view memory) {
    ArchiveBytes bytes;
    bytes.memory_ = memory.data();
    bytes.size_ = memory.size();
    return bytes;
}

ArchiveBytes ArchiveBytes::head(uint64_t length) const {
    ArchiveBytes bytes = *this;
    bytes.size_ = std::min(size_, length);
    // What is already read stays read, as far as the head goes.
    for (Window& w : bytes.windows_) {
        // load() tries the windows before it compares with size_, so bytes beyond the new end must
        // go or they would still be served.
        if (w.base >= bytes.size_) w = Window();
        else if (w.bytes.size() > bytes.size_ - w.base) w.bytes.resize(bytes.size_ - w.base);
    }
    return bytes;
}

bool ArchiveBytes::load(uint64_t at, uint64_t length) const {
    uint64_t offset = at;
    // Subtracting from size_ after checking offset keeps a huge length from wrapping round, as
    // offset + length could.
    if (fd_ < 0) return offset <= size_ && length <= size_ - offset;
    for (int i = 0; i < 2; ++i) {
        Window& w = windows_[i];
        if (offset >= w.base && offset - w.base <= w.bytes.size() && length <= w.bytes.size() - (offset - w.base)) {
            w.used = ++clock_;
            last_ = i;
            return true;
        }
    }
    if (offset > size_ || length > size_ - offset) return false;
    // A read that goes on where a window ends is sequential: that window reads ahead further.
    int victim = windows_[0].used <= windows_[1].used ? 0 : 1;
    bool sequential = false;
    for (int i = 0; i < 2; ++i) {
        const Window& w = windows_[i];
        // The end itself counts: after a window of 0 to 4095, a load at 4096 refills that window
        // and leaves the other alone.
        if (!w.bytes.empty() && offset >= w.base && offset <= w.base + w.bytes.size()) {
            sequential = true;
            victim = i;
        }
    }
    Window& w = windows_[victim];
    uint64_t want = std::min(std::max(length, sequential ? SEQUENTIAL_READ : SCATTERED_READ), size_ - offset);
    // A small file is read whole at once: one read instead of one for each header.
    if (size_ <= SEQUENTIAL_READ) {
        offset = 0;
        want = size_;
    }
    // A window that once held a long header gives its memory back for the short ones after it.
    if (w.bytes.capacity() > 2 * std::max(want, SEQUENTIAL_READ)) std::string().swap(w.bytes);
    w.bytes.resize(want);
    uint64_t done = 0;
    while (done < want) {
        ssize_t n = pread(fd_, w.bytes.data() + done, want - done, static_cast<off_t>(base_ + offset + done));
        if (n < 0 && errno == EINTR) continue;
        // An error or early end of file keeps the bytes read so far, and the window shrinks to
        // them.
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    w.bytes.resize(done);
    w.base = offset;
    w.used = ++clock_;
    last_ = victim;
    // A small file is read from 0, so a request at 300 for 50 bytes needs 350 read.
    return done >= at - offset + length;
}

unsigned char ArchiveBytes::at(uint64_t offset) const {
    if (fd_ < 0) return offset < size_ ? static_cast<unsigned char>(memory_[offset]) : 0;
    const Window& w = windows_[last_];
    if (offset >= w.base && offset - w.base < w.bytes.size()) return static_cast<unsigned char>(w.bytes[offset - w.base]);
    const Window& other = windows_[1 - last_];
    if (offset >= other.base && offset - other.base < other.bytes.size())
        return static_cast<unsigned char>(other.bytes[offset - other.base]);
    // A byte that is not loaded gives 0, just like one past the end.
    return 0;
}

std::string slice(const ArchiveBytes& bytes, uint64_t offset, uint64_t length) {
    if (!fits(bytes, offset, length)) return {};
    return std::string(bytes.loaded(offset), length);
}

uint64_t find_pk(const ArchiveBytes& bytes, uint64_t from) {
    constexpr uint64_t STEP = 64 * 1024;
    // Steps overlap by one byte, so a "PK" split across 65535 and 65536 is found when searching
    // from 0.
    for (uint64_t at = from; at + 1 < bytes.size(); at += STEP - 1) {
        uint64_t n = std::min<uint64_t>(STEP, bytes.size() - at);
        if (!bytes.load(at, n)) return std::string_view::npos;
        size_t hit = std::string_view(bytes.loaded(at), n).find("PK");
        if (hit != std::string_view::npos) return at + hit;
    }
    return std::string_view::npos;
}

bool crc16_arc_blanking(const ArchiveBytes& bytes, uint64_t offset, uint64_t length, uint64_t zeroed, uint16_t& crc) {
    if (!within(bytes, offset, length) || zeroed < offset || zeroed - offset > length || length - (zeroed - offset) < 2)
        return false;
    crc = 0;
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        if (at == zeroed) {
            crc = crc16_arc(std::string_view("\0\0", 2), crc);
            at += 2;
            continue;
        }
        uint64_t n = std::min(end - at, CRC_STEP);
        // Stops the chunk at the blanked field: for offset 100, length 50 and zeroed 120, it sums
        // 100 to 119, two zeros, then 122 to 149.
        if (at < zeroed) n = std::min(n, zeroed - at);
        if (!bytes.load(at, n)) return false;
        crc = crc16_arc(std::string_view(bytes.loaded(at), n), crc);
        at += n;
    }
    return true;
}

}  // namespace delvix::lister

#include "lister/file_bytes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fv {

namespace {

constexpr uint64_t SCATTERED_READ = 4096;       // bytes: a local header and its neighbours
constexpr uint64_t SEQUENTIAL_READ = 256 * 1024;  // bytes: the next stretch of a directory

}  // namespace

FileBytes::FileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}

bool FileBytes::load(uint64_t offset, uint64_t length) const {
    for (int i = 0; i < 2; ++i) {
        Window& w = windows_[i];
        if (offset >= w.base && offset - w.base <= w.bytes.size() && length <= w.bytes.size() - (offset - w.base)) {
            w.used = ++clock_;
            last_ = i;
            return true;
        }
    }
    // A read that goes on where a window ends is sequential: that window reads ahead further.
    int victim = windows_[0].used <= windows_[1].used ? 0 : 1;
    bool sequential = false;
    for (int i = 0; i < 2; ++i) {
        const Window& w = windows_[i];
        if (!w.bytes.empty() && offset >= w.base && offset <= w.base + w.bytes.size()) {
            sequential = true;
            victim = i;
        }
    }
    Window& w = windows_[victim];
    uint64_t want = std::max(length, sequential ? SEQUENTIAL_READ : SCATTERED_READ);
    if (want > size_ - offset) want = size_ - offset;
    w.bytes.resize(want);
    uint64_t done = 0;
    while (done < want) {
        ssize_t n = pread(fd_, w.bytes.data() + done, want - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    w.bytes.resize(done);
    w.base = offset;
    w.used = ++clock_;
    last_ = victim;
    return done >= length;
}

unsigned char FileBytes::at(uint64_t offset) const {
    const Window& w = windows_[last_];
    if (offset >= w.base && offset - w.base < w.bytes.size()) return static_cast<unsigned char>(w.bytes[offset - w.base]);
    const Window& other = windows_[1 - last_];
    if (offset >= other.base && offset - other.base < other.bytes.size())
        return static_cast<unsigned char>(other.bytes[offset - other.base]);
    return 0;
}

std::string slice(const FileBytes& bytes, uint64_t offset, uint64_t length) {
    if (!fits(bytes, offset, length)) return {};
    return std::string(bytes.loaded(offset), length);
}

uint64_t find_pk(const FileBytes& bytes, uint64_t from) {
    constexpr uint64_t STEP = 64 * 1024;
    for (uint64_t at = from; at + 1 < bytes.size(); at += STEP - 1) {
        uint64_t n = std::min<uint64_t>(STEP, bytes.size() - at);
        if (!bytes.load(at, n)) return std::string_view::npos;
        std::string chunk = slice(bytes, at, n);
        size_t hit = chunk.find("PK");
        if (hit != std::string::npos) return at + hit;
    }
    return std::string_view::npos;
}

}  // namespace fv

#include "search/text_scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace delvix::search {

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;

inline bool is_separator(unsigned char c) { return c < FIRST_PRINTABLE; }

#if defined(__SSE2__)
// A bit for each of the 16 bytes from p that is below 20h.
inline uint32_t separators16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i last_control = _mm_set1_epi8(FIRST_PRINTABLE - 1);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control)));
}
#endif

// The first separator in [from, limit), or limit.
inline size_t next_separator(const unsigned char* data, size_t from, size_t limit) {
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= limit; i += 16)
        if (uint32_t m = separators16(data + i)) return i + static_cast<size_t>(__builtin_ctz(m));
#endif
    while (i < limit && !is_separator(data[i])) ++i;
    return i;
}

// One past the last separator in [from, to), or from.
inline size_t after_last_separator(const unsigned char* data, size_t from, size_t to) {
    size_t j = to;
#if defined(__SSE2__)
    for (; j >= from + 16; j -= 16)
        if (uint32_t m = separators16(data + j - 16)) return j - 16 + static_cast<size_t>(32 - __builtin_clz(m));
#endif
    while (j > from && !is_separator(data[j - 1])) --j;
    return j;
}

// The line that holds position `at`, given that `known` is a line start or a separator
// position at or before it and no line starts between `known` and the last separator
// before `at`. Lines are 80-character pieces of each run of printable bytes, counted
// from the run's first byte.
inline void line_around(const unsigned char* data, size_t size, size_t known, size_t at, size_t& start,
                        size_t& end) {
    // Reaching `known` means the run began there or earlier; `known` is then a cut.
    const size_t run_start = after_last_separator(data, known, at);
    start = run_start + (at - run_start) / MAX_LINE * MAX_LINE;
    end = next_separator(data, at, std::min(size, start + MAX_LINE));
}

size_t read_descriptor(void* context, unsigned char* data, size_t size) {
    const int fd = *static_cast<int*>(context);
    ssize_t n;
    do {
        n = read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;  // a read error ends the file, like its end
}

ssize_t pread_all(int fd, unsigned char* data, size_t size, uint64_t at) {
    ssize_t n;
    do {
        n = pread(fd, data, size, static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    return n;
}

// The offset just after the first separator at or after `from` and before `to`; none there
// (or the file ends first): 0.
uint64_t after_first_separator(int fd, uint64_t from, uint64_t to) {
    unsigned char buf[4096];
    while (from < to) {
        const ssize_t n = pread_all(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - from)), from);
        if (n <= 0) return 0;
        const size_t at = next_separator(buf, 0, static_cast<size_t>(n));
        if (at < static_cast<size_t>(n)) return from + at + 1;
        from += static_cast<uint64_t>(n);
    }
    return 0;
}

// A block's bytes: from `at`, through the first separator at or after `end_from`.
struct BlockBytes {
    int fd;
    uint64_t at;
    uint64_t end_from;
    bool ended = false;
};

size_t read_block(void* context, unsigned char* data, size_t size) {
    auto& b = *static_cast<BlockBytes*>(context);
    if (b.ended) return 0;
    const ssize_t got = pread_all(b.fd, data, size, b.at);
    if (got <= 0) {
        b.ended = true;
        return 0;
    }
    size_t n = static_cast<size_t>(got);
    if (b.at + n > b.end_from) {
        const size_t from = b.at >= b.end_from ? 0 : static_cast<size_t>(b.end_from - b.at);
        const size_t sep = next_separator(data, from, n);
        if (sep < n) {
            n = sep + 1;
            b.ended = true;
        }
    }
    b.at += n;
    return n;
}

}  // namespace

BlockScan scan_file_block(int fd, uint64_t block, uint64_t block_bytes, bool last, const expr::Matcher& matcher,
                          LineSink sink, void* context, size_t read_size) {
    BlockScan scan;
    uint64_t start = 0;
    if (block > 0) {
        start = after_first_separator(fd, block * block_bytes - 1, (block + 1) * block_bytes - 1);
        if (start == 0) return scan;
    }
    BlockBytes bytes{fd, start, last ? UINT64_MAX : (block + 1) * block_bytes - 1};
    scan.counts = scan_source(ByteSource{read_block, &bytes}, matcher, sink, context, read_size);
    scan.empty = bytes.at == start;
    return scan;
}

void add_block_counts(ScanCounts& file, const BlockScan& block) {
    if (block.empty) return;
    // Every block but the last ends just after a separator, so only the last can owe the
    // fetch that a cut at the end gives back; each counts the fetch that meets its end.
    file.characters += block.counts.characters - 1;
    file.lines_found += block.counts.lines_found;
}

ByteSource descriptor_source(int* fd) { return ByteSource{read_descriptor, fd}; }

ScanCounts scan_source(const ByteSource& source, const expr::Matcher& matcher, LineSink sink, void* context,
                       size_t read_size) {
    ScanCounts counts;
    thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[SCAN_BLOCK_SIZE + MAX_LINE]);
    unsigned char* buf = buffer.get();
    uint64_t total_bytes = 0;
    size_t carry = 0;           // bytes of an unfinished line kept at the front of buf
    size_t final_run = 0;       // length of the printable run that ends the data so far
    bool at_end = false;

    while (!at_end) {
        const size_t fresh = source.read(source.context, buf + carry, std::clamp<size_t>(read_size, 1, SCAN_BLOCK_SIZE));
        if (fresh == 0) at_end = true;
        total_bytes += fresh;
        const size_t size = carry + fresh;
        if (size == 0) break;

        // The printable run that ends the data starts after the last separator.
        const size_t last_run = after_last_separator(buf, 0, size);
        // Without a separator in the buffer that run goes on from the earlier blocks.
        final_run = (last_run == 0) ? final_run + fresh : size - last_run;

        // Lines that end before `safe_end` are complete; the rest waits for more data.
        // The buffer always begins at a line start or outside any run, so the cuts of
        // that last run are counted from last_run.
        size_t tail_start = at_end ? size : last_run + (size - last_run) / MAX_LINE * MAX_LINE;
        const size_t safe_end = tail_start;

        size_t cursor = 0;  // every line before it has been handled
        auto test_line = [&](size_t start, size_t end) {
            std::string_view line(reinterpret_cast<const char*>(buf + start), end - start);
            if (expr::matches_line(matcher, line)) {
                ++counts.lines_found;
                sink(line, context);
            }
        };

        if (expr::tests_every_line(matcher)) {
            size_t i = 0;
            while (i < safe_end) {
                while (i < safe_end && is_separator(buf[i])) ++i;
                if (i >= safe_end) break;
                const size_t end = next_separator(buf, i, std::min(size, i + MAX_LINE));
                test_line(i, end);
                i = end;
            }
        } else {
            while (cursor < safe_end) {
                const size_t at = expr::next_candidate(matcher, buf, size, cursor);
                if (at >= safe_end) break;
                size_t start, end;
                line_around(buf, size, cursor, at, start, end);
                test_line(start, end);
                cursor = end;
            }
        }

        carry = size - tail_start;
        if (carry > 0) std::memmove(buf, buf + tail_start, carry);
    }

    // Every byte is fetched once and so is the end; a cut right at the end of the file
    // gives back the fetch it could not push back.
    uint64_t characters = total_bytes + 1;
    if (final_run > 0 && final_run % MAX_LINE == 0) --characters;
    counts.characters = characters;
    return counts;
}

}  // namespace delvix::search

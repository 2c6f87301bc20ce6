#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "expr/matcher.h"

namespace delvix::search {

// A line holds at most LINE_LIMIT - 1 printable characters; a longer stretch is cut.
inline constexpr size_t LINE_LIMIT = 81;
inline constexpr size_t MAX_LINE = LINE_LIMIT - 1;

struct ScanCounts {
    uint64_t characters = 0;  // as the summary counts them: n + 1 for n bytes, n after a full last line
    uint64_t lines_found = 0;
};

using LineSink = void (*)(std::string_view line, void* context);

// Where the scanner's bytes come from: a plain file, or an archive member as it is decoded.
// read() fills up to size bytes and returns how many; 0 ends the data (its end, a read
// error, or a member's damage: the source itself keeps why).
struct ByteSource {
    size_t (*read)(void* context, unsigned char* data, size_t size) = nullptr;
    void* context = nullptr;
};

// A source that reads an open file descriptor to its end or its first read error.
ByteSource descriptor_source(int* fd);

// Reads a source to its end in large blocks, cutting it into lines at every byte below 20h
// and after 80 characters, and hands each line that the matcher takes to the sink.
// read_size (at most SCAN_BLOCK_SIZE) is how much one read asks for; tests make it small
// to put block ends everywhere. 64 KiB reads measured faster than 256 KiB: the kernel's
// copy and the search stay in the cache.
inline constexpr size_t SCAN_BLOCK_SIZE = 64 * 1024;
ScanCounts scan_source(const ByteSource& source, const expr::Matcher& matcher, LineSink sink, void* context,
                       size_t read_size = SCAN_BLOCK_SIZE);

inline ScanCounts scan_descriptor(int fd, const expr::Matcher& matcher, LineSink sink, void* context,
                                  size_t read_size = SCAN_BLOCK_SIZE) {
    return scan_source(descriptor_source(&fd), matcher, sink, context, read_size);
}

// Big files are searched in blocks side by side. Block k starts just after the first byte
// below 20h in its window [k * block_bytes - 1, (k + 1) * block_bytes - 1) of the file
// (block 0 at the start) and ends where the next block that starts does (the last block at
// the end of the file); a block whose window holds no such byte is empty, its bytes scanned
// by the block before. So every block starts where a line of one pass starts, and the
// blocks' found lines, in order, are those of one pass.
inline constexpr uint64_t SEARCH_BLOCK_BYTES = uint64_t{4} << 20;

struct BlockScan {
    ScanCounts counts;
    bool empty = true;  // the block starts nowhere, or at the end of the file
};
BlockScan scan_file_block(int fd, uint64_t block, uint64_t block_bytes, bool last, const expr::Matcher& matcher,
                          LineSink sink, void* context, size_t read_size = SCAN_BLOCK_SIZE);

// The counts of a whole file from those of its blocks, added in order to counts that
// start as the empty file's ({1, 0}).
void add_block_counts(ScanCounts& file, const BlockScan& block);

}  // namespace delvix::search

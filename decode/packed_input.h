#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace delvix::decode {

// The packed bytes of one member, handed to a decoder in pieces: read from the archive
// file with pread at checked offsets (never mapped, so a file that shrinks while it is
// read gives a short read, not a signal), or taken from memory.
struct PackedInput {
    int fd = -1;
    uint64_t file_offset = 0;   // next offset to read from fd
    uint64_t unread = 0;        // packed bytes not yet in the buffer
    const unsigned char* pos = nullptr;
    const unsigned char* end = nullptr;
    std::vector<unsigned char> buffer;
    bool short_read = false;    // the file ended before the packed size, or a read failed
};

inline constexpr size_t PACKED_BLOCK = 64 * 1024;

// length packed bytes at offset of an open file.
void open_packed_file(PackedInput& in, int fd, uint64_t offset, uint64_t length);
// The bytes themselves (tests, the fuzz target, a member already in memory); they must
// outlive the input.
void open_packed_memory(PackedInput& in, std::string_view bytes);

// Loads the next block; false at the end of the packed data (or at a short read).
bool refill(PackedInput& in);

// The next byte, or -1 at the end of the packed data.
inline int next_byte(PackedInput& in) {
    if (in.pos == in.end && !refill(in)) return -1;
    return *in.pos++;
}

// Whether every packed byte has been taken.
inline bool input_done(const PackedInput& in) { return in.pos == in.end && in.unread == 0; }

// Packed bytes neither taken nor read yet.
inline uint64_t packed_bytes_left(const PackedInput& in) { return static_cast<uint64_t>(in.end - in.pos) + in.unread; }

// The reasons a stream whose end is not where its packed data and size end fails with.
inline constexpr const char* PACKED_DATA_LEFT_OVER = "packed data left over";
inline constexpr const char* BLOCK_PAST_SIZE = "the last block holds codes past the member's size";
inline constexpr const char* MATCH_PAST_SIZE = "a match past the member's size";
inline constexpr const char* DATA_PAST_SIZE = "the member's data goes on past the bytes its header gives";

inline bool is_wrong_end(std::string_view reason) {
    return reason == PACKED_DATA_LEFT_OVER || reason == BLOCK_PAST_SIZE || reason == MATCH_PAST_SIZE ||
           reason == DATA_PAST_SIZE;
}

// The packed bytes still waiting, taken as a whole: for decoders that work on one buffer.
// Reads what is left into out; false on a short read.
bool read_rest(PackedInput& in, std::vector<unsigned char>& out);

}  // namespace delvix::decode

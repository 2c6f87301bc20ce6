#pragma once
#include <cstdint>
#include <string>

#include "decode/method_decoder.h"
#include "decode/method_table.h"
#include "decode/packed_input.h"
#include "lister/archive_listing.h"

namespace delvix::decode {

// One member's decoded bytes, checked against its header as they stream: the size as the
// bytes come (a member that runs longer than its header fails there), the CRC at the end.
// Its decoder closes when the reader goes or opens the next member.
struct MemberReader {
    PackedInput input;
    MethodDecoder decoder;
    int crc_bits = 0;
    uint32_t expected_crc = 0;
    uint32_t crc = 0;
    bool size_known = false;
    uint64_t expected_size = 0;
    uint64_t produced = 0;
    bool data_cut = false;  // the packed size reaches past the end of the file
    // A stored member whose header's size is a multiple of 4 GiB more than the bytes before
    // the next header: those bytes are read, and they are the member only if the CRC matches.
    bool length_from_next_header = false;
    bool done = false;      // no more pieces: see failure
    std::string failure;    // why the member is damaged; empty for an intact member once done
};

// Starts decoding a member of an archive open as fd (file_size bytes long). False, with
// failure set, when it cannot even start (then reader.done is true).
bool open_member(MemberReader& reader, int fd, uint64_t file_size, lister::ArchiveFormat format,
                 const lister::Member& member);

// The same, for an archive held in memory (tests, the fuzz target).
bool open_member_in_memory(MemberReader& reader, std::string_view archive, lister::ArchiveFormat format,
                           const lister::Member& member);

// The next piece of decoded bytes, valid until the next call. False when there are no more:
// then reader.failure is empty exactly when the member's size and CRC matched.
bool read_member(MemberReader& reader, Piece& piece);

// Frees the decoder before the reader goes; closing twice is harmless.
void close_member(MemberReader& reader);

}  // namespace delvix::decode

#include "decode/member_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decode/method_table.h"
#include "lister/byte_reader.h"
#include "lister/hex_digits.h"

namespace delvix::decode {

namespace {

constexpr unsigned ZIP_STORED = 0;
// ARJ member flags.
constexpr unsigned ARJ_VOLUME = 0x04;        // continues in the next volume
constexpr unsigned ARJ_FROM_VOLUME = 0x08;   // begins in the previous volume

bool fail(MemberReader& reader, std::string why) {
    reader.failure = std::move(why);
    reader.done = true;
    close_decoder(reader.decoder);
    return false;
}

bool start(MemberReader& reader, lister::ArchiveFormat format, const lister::Member& member) {
    reader.crc_bits = member.crc_bits;
    reader.expected_crc = member.crc;
    reader.size_known = member.size_known;
    reader.expected_size = member.size;
    std::string reason;
    if (!member_decodable(format, member, &reason)) return fail(reader, reason);
    // The rest of such a member is in another file: what this one holds cannot pass.
    if (format == lister::ArchiveFormat::arj && (member.flags & (ARJ_VOLUME | ARJ_FROM_VOLUME)))
        return fail(reader, "continued in another volume");
    MethodParams params;
    OpenDecoder open = method_open(format, member, params);
    std::string error;
    if (!open(reader.decoder, reader.input, params, error)) return fail(reader, error);
    return true;
}

// Some writers put a stored member's size in the header a multiple of 4 GiB too large (the
// size taken modulo 2^32 the wrong way). Such a member's bytes end where the next header
// begins, not where its header says: the length up to that header is returned, 0 when there
// is none. Only stored ZIP members qualify; the CRC, checked at the end against the bytes up
// to that header, decides whether they are the member.
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

// The member as it is to be read: the header's, or, for a stored member whose bytes end at
// the next header, adjusted into `adjusted` to those bytes. peek(offset, signature) reads
// four bytes of the archive.
template <class PeekSignature>
const lister::Member& member_to_read(MemberReader& reader, lister::ArchiveFormat format, const lister::Member& member,
                                 uint64_t archive_size, PeekSignature peek, lister::Member& adjusted) {
    if (format != lister::ArchiveFormat::zip || member.method_id != ZIP_STORED || member.encrypted ||
        !member.size_known || member.size != member.packed || member.packed < FOUR_GIB ||
        member.data_offset > archive_size)
        return member;
    const uint64_t available = archive_size - member.data_offset;
    for (uint64_t shortfall = FOUR_GIB; shortfall <= member.packed; shortfall += FOUR_GIB) {
        const uint64_t length = member.packed - shortfall;
        if (length > available || available - length < 4) continue;
        uint32_t signature = 0;
        if (!peek(member.data_offset + length, signature)) continue;
        // A local header, the central directory, or a data descriptor before either.
        if (signature == 0x04034b50 || signature == 0x02014b50 || signature == 0x08074b50) {
            adjusted = member;
            adjusted.size = adjusted.packed = length;
            reader.length_from_next_header = true;
            return adjusted;
        }
    }
    return member;
}

}  // namespace

bool open_member(MemberReader& reader, int fd, uint64_t file_size, lister::ArchiveFormat format,
                 const lister::Member& header_member) {
    reader = MemberReader();
    lister::Member adjusted;
    const lister::Member& member = member_to_read(reader, format, header_member, file_size,
        [fd](uint64_t at, uint32_t& signature) {
            unsigned char b[4];
            ssize_t got;
            do got = pread(fd, b, 4, static_cast<off_t>(at));
            while (got < 0 && errno == EINTR);
            if (got != 4) return false;
            signature = lister::le32(std::string_view(reinterpret_cast<const char*>(b), 4), 0);
            return true;
        }, adjusted);
    uint64_t length = member.packed;
    // A member that claims more than the file holds is read to the end of the file and no
    // further; it then fails as cut short.
    if (member.data_offset > file_size) length = 0, reader.data_cut = true;
    else if (length > file_size - member.data_offset) length = file_size - member.data_offset, reader.data_cut = true;
    open_packed_file(reader.input, fd, member.data_offset, length);
    return start(reader, format, member);
}

bool open_member_in_memory(MemberReader& reader, std::string_view archive, lister::ArchiveFormat format,
                           const lister::Member& header_member) {
    reader = MemberReader();
    lister::Member adjusted;
    const lister::Member& member = member_to_read(reader, format, header_member, archive.size(),
        [archive](uint64_t at, uint32_t& signature) {
            if (at > archive.size() || archive.size() - at < 4) return false;
            signature = lister::le32(archive, static_cast<size_t>(at));
            return true;
        }, adjusted);
    uint64_t offset = std::min<uint64_t>(member.data_offset, archive.size());
    uint64_t length = std::min<uint64_t>(member.packed, archive.size() - offset);
    reader.data_cut = offset != member.data_offset || length != member.packed;
    open_packed_memory(reader.input, archive.substr(offset, length));
    return start(reader, format, member);
}

bool read_member(MemberReader& reader, Piece& piece) {
    if (reader.done) return false;
    std::string error;
    Step step = decoder_next(reader.decoder, piece, error);
    // A stream that stops where its end is wrong (packed data left over, a block or match
    // going on past the size) is told as that only when its size and CRC came out right:
    // otherwise as the member that is short or whose CRC is wrong, as before such checks.
    std::string wrong_end;
    if (step == Step::failed && is_wrong_end(error)) {
        wrong_end = error;
        step = Step::end;
    }
    if (step == Step::failed) return fail(reader, error.empty() ? "bad data" : error);
    if (step == Step::more) {
        reader.produced += piece.size;
        if (reader.size_known && reader.produced > reader.expected_size)
            return fail(reader, "longer than its header says");
        std::string_view bytes(reinterpret_cast<const char*>(piece.data), piece.size);
        if (reader.crc_bits == 32) reader.crc = lister::crc32_ieee(bytes, reader.crc);
        else if (reader.crc_bits == 16) reader.crc = lister::crc16_arc(bytes, static_cast<uint16_t>(reader.crc));
        return true;
    }
    if (reader.input.short_read) return fail(reader, "archive cannot be read to the member's end");
    // Packed bytes no decoder reached: the stream ended before its packed data did.
    if (wrong_end.empty() && packed_bytes_left(reader.input) > 0) wrong_end = PACKED_DATA_LEFT_OVER;
    if (reader.size_known && reader.produced < reader.expected_size)
        return fail(reader, reader.data_cut ? "archive ends inside the member" : "shorter than its header says");
    if (reader.crc_bits != 0) {
        uint32_t expected = reader.crc_bits == 16 ? (reader.expected_crc & 0xFFFF) : reader.expected_crc;
        if (reader.crc != expected && reader.length_from_next_header) return fail(reader, "shorter than its header says");
        if (reader.crc != expected)
            return fail(reader, reader.data_cut ? "archive ends inside the member"
                                                : "CRC " + lister::hex_digits(reader.crc, reader.crc_bits / 4) + ", header says " +
                                                      lister::hex_digits(expected, reader.crc_bits / 4));
    }
    if (!wrong_end.empty()) return fail(reader, wrong_end);
    reader.done = true;
    close_decoder(reader.decoder);
    return false;
}

void close_member(MemberReader& reader) { close_decoder(reader.decoder); }

}  // namespace delvix::decode

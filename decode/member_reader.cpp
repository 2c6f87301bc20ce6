#include "decode/member_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decode/arc_methods.h"
#include "decode/deflate64.h"
#include "decode/library_methods.h"
#include "decode/lzh_methods.h"
#include "decode/pak_methods.h"
#include "decode/zip_legacy.h"
#include "lister/byte_reader.h"
#include "lister/hex_digits.h"

namespace delvix::decode {

namespace {

// ZIP method numbers.
constexpr unsigned ZIP_STORED = 0;
constexpr unsigned ZIP_SHRINK = 1;
constexpr unsigned ZIP_REDUCE1 = 2;
constexpr unsigned ZIP_REDUCE4 = 5;
constexpr unsigned ZIP_IMPLODE = 6;
constexpr unsigned ZIP_DEFLATE = 8;
constexpr unsigned ZIP_DEFLATE64 = 9;
constexpr unsigned ZIP_BZIP2 = 12;
constexpr unsigned ZIP_LZMA = 14;
constexpr unsigned ZIP_ZSTD = 93;
constexpr unsigned ZIP_XZ = 95;
constexpr unsigned ZIP_PPMD = 98;

OpenDecoder zip_decoder(const fv::Member& member, MethodParams& params) {
    params.variant = member.flags;
    if (member.method_id >= ZIP_REDUCE1 && member.method_id <= ZIP_REDUCE4) {
        params.variant = member.method_id - ZIP_REDUCE1 + 1;  // the reduce factor
        return open_zip_reduce;
    }
    switch (member.method_id) {
        case ZIP_STORED: return open_stored;
        case ZIP_SHRINK: return open_zip_shrink;
        case ZIP_IMPLODE: return open_zip_implode;
        case ZIP_DEFLATE: return open_deflate;
        case ZIP_DEFLATE64: return open_deflate64;
        case ZIP_BZIP2: return open_bzip2;
        case ZIP_LZMA: return open_zip_lzma;
        case ZIP_ZSTD: return open_zstd;
        case ZIP_XZ: return open_xz;
        case ZIP_PPMD: return open_zip_ppmd;
        default: return nullptr;
    }
}

// ARC and PAK header types. 10 and 11 are PAK's: the lister calls an archive PAK as soon as
// it meets one of them (or PAK's trailer), and ARC itself never wrote them.
constexpr unsigned ARC_OLD_STORED = 1;
constexpr unsigned ARC_STORED = 2;
constexpr unsigned PAK_CRUSHED = 10;
constexpr unsigned PAK_DISTILLED = 11;

OpenDecoder arc_decoder(const fv::Member& member) {
    switch (member.method_id) {
        case ARC_OLD_STORED:
        case ARC_STORED: return open_stored;
        case PAK_CRUSHED: return open_pak_crushed;
        case PAK_DISTILLED: return open_pak_distilled;
        default: return arc_decoder_for(member.method_id);
    }
}

// ZOO methods.
constexpr unsigned ZOO_STORED = 0;
constexpr unsigned ZOO_LZW = 1;
constexpr unsigned ZOO_LH5 = 2;

OpenDecoder zoo_decoder(const fv::Member& member) {
    switch (member.method_id) {
        case ZOO_STORED: return open_stored;
        case ZOO_LZW: return open_zoo_lzw;
        case ZOO_LH5: return open_zoo_lh5;
        default: return nullptr;
    }
}

// ARJ methods and member flags.
constexpr unsigned ARJ_STORED = 0;
constexpr unsigned ARJ_LAST_LH = 3;
constexpr unsigned ARJ_FASTEST = 4;
constexpr unsigned ARJ_VOLUME = 0x04;        // continues in the next volume
constexpr unsigned ARJ_FROM_VOLUME = 0x08;   // begins in the previous volume

OpenDecoder arj_decoder(const fv::Member& member, MethodParams& params) {
    params.variant = member.method_id;
    if (member.method_id == ARJ_STORED) return open_stored;
    if (member.method_id <= ARJ_LAST_LH) return open_arj_lh;
    if (member.method_id == ARJ_FASTEST) return open_arj_fastest;
    return nullptr;
}

OpenDecoder lzh_decoder(const fv::Member& member, MethodParams& params) {
    params.variant = member.flags;
    return lzh_method_decodable(member.method) ? open_lzh : nullptr;
}

OpenDecoder decoder_for(fv::ArchiveFormat format, const fv::Member& member, MethodParams& params) {
    params.size = member.size;
    params.size_known = member.size_known;
    params.method = member.method;
    switch (format) {
        case fv::ArchiveFormat::zip: return zip_decoder(member, params);
        case fv::ArchiveFormat::arc:
        case fv::ArchiveFormat::pak: return arc_decoder(member);
        case fv::ArchiveFormat::zoo: return zoo_decoder(member);
        case fv::ArchiveFormat::arj: return arj_decoder(member, params);
        case fv::ArchiveFormat::lzh: return lzh_decoder(member, params);
        case fv::ArchiveFormat::none: break;
    }
    return nullptr;
}

bool fail(MemberReader& reader, std::string why) {
    reader.failure = std::move(why);
    reader.done = true;
    close_decoder(reader.decoder);
    return false;
}

bool start(MemberReader& reader, fv::ArchiveFormat format, const fv::Member& member) {
    reader.crc_bits = member.crc_bits;
    reader.expected_crc = member.crc;
    reader.size_known = member.size_known;
    reader.expected_size = member.size;
    std::string reason;
    if (!member_decodable(format, member, &reason)) return fail(reader, reason);
    // The rest of such a member is in another file: what this one holds cannot pass.
    if (format == fv::ArchiveFormat::arj && (member.flags & (ARJ_VOLUME | ARJ_FROM_VOLUME)))
        return fail(reader, "continued in another volume");
    MethodParams params;
    OpenDecoder open = decoder_for(format, member, params);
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
const fv::Member& member_to_read(MemberReader& reader, fv::ArchiveFormat format, const fv::Member& member,
                                 uint64_t archive_size, PeekSignature peek, fv::Member& adjusted) {
    if (format != fv::ArchiveFormat::zip || member.method_id != ZIP_STORED || member.encrypted ||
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

bool member_decodable(fv::ArchiveFormat format, const fv::Member& member, std::string* reason) {
    if (member.encrypted) {
        if (reason) *reason = "encrypted";
        return false;
    }
    MethodParams params;
    if (!decoder_for(format, member, params)) {
        if (reason) *reason = "unsupported method " + member.method;
        return false;
    }
    return true;
}

void mark_decodable(fv::ArchiveContents& contents) {
    for (auto it = contents.members.begin(); it != contents.members.end(); ++it) {
        MethodParams params;
        contents.members.set_printable(it, decoder_for(contents.format, *it, params) != nullptr);
    }
}

bool open_member(MemberReader& reader, int fd, uint64_t file_size, fv::ArchiveFormat format,
                 const fv::Member& header_member) {
    reader = MemberReader();
    fv::Member adjusted;
    const fv::Member& member = member_to_read(reader, format, header_member, file_size,
        [fd](uint64_t at, uint32_t& signature) {
            unsigned char b[4];
            ssize_t got;
            do got = pread(fd, b, 4, static_cast<off_t>(at));
            while (got < 0 && errno == EINTR);
            if (got != 4) return false;
            signature = fv::le32(std::string_view(reinterpret_cast<const char*>(b), 4), 0);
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

bool open_member_in_memory(MemberReader& reader, std::string_view archive, fv::ArchiveFormat format,
                           const fv::Member& header_member) {
    reader = MemberReader();
    fv::Member adjusted;
    const fv::Member& member = member_to_read(reader, format, header_member, archive.size(),
        [archive](uint64_t at, uint32_t& signature) {
            if (at > archive.size() || archive.size() - at < 4) return false;
            signature = fv::le32(archive, static_cast<size_t>(at));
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
    if (step == Step::failed) return fail(reader, error.empty() ? "bad data" : error);
    if (step == Step::more) {
        reader.produced += piece.size;
        if (reader.size_known && reader.produced > reader.expected_size)
            return fail(reader, "longer than its header says");
        std::string_view bytes(reinterpret_cast<const char*>(piece.data), piece.size);
        if (reader.crc_bits == 32) reader.crc = fv::crc32_ieee(bytes, reader.crc);
        else if (reader.crc_bits == 16) reader.crc = fv::crc16_arc(bytes, static_cast<uint16_t>(reader.crc));
        return true;
    }
    if (reader.input.short_read) return fail(reader, "archive cannot be read to the member's end");
    if (reader.size_known && reader.produced < reader.expected_size)
        return fail(reader, reader.data_cut ? "archive ends inside the member" : "shorter than its header says");
    if (reader.crc_bits != 0) {
        uint32_t expected = reader.crc_bits == 16 ? (reader.expected_crc & 0xFFFF) : reader.expected_crc;
        if (reader.crc != expected && reader.length_from_next_header) return fail(reader, "shorter than its header says");
        if (reader.crc != expected)
            return fail(reader, reader.data_cut ? "archive ends inside the member"
                                                : "CRC " + fv::hex_digits(reader.crc, reader.crc_bits / 4) + ", header says " +
                                                      fv::hex_digits(expected, reader.crc_bits / 4));
    }
    reader.done = true;
    close_decoder(reader.decoder);
    return false;
}

void close_member(MemberReader& reader) { close_decoder(reader.decoder); }

}  // namespace delvix::decode

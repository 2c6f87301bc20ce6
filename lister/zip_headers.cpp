#include <algorithm>
#include <string>
#include <vector>

#include "lister/archive_bytes.h"
#include "lister/byte_reader.h"
#include "lister/format_readers.h"

namespace delvix::lister {

namespace {

constexpr uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr uint32_t END_SIGNATURE = 0x06054b50;
constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr uint32_t SPANNED_MARKER = 0x08074b50;  // a one-disk "spanned" archive starts with it

// End of central directory record.
constexpr uint64_t END_LEN = 22;  // bytes, without the comment
constexpr uint64_t END_MAX_COMMENT = 65535;
constexpr uint64_t END_ENTRIES_TOTAL = 10;
constexpr uint64_t END_DIRECTORY_SIZE = 12;
constexpr uint64_t END_DIRECTORY_OFFSET = 16;
constexpr uint64_t END_COMMENT_LEN = 20;

// ZIP64 end of central directory locator, just before the end record.
constexpr uint64_t LOCATOR_LEN = 20;  // bytes
constexpr uint64_t LOCATOR_RECORD_OFFSET = 8;

// ZIP64 end of central directory record.
constexpr uint64_t ZIP64_END_LEN = 56;  // bytes, without the extensible data
constexpr uint64_t ZIP64_END_ENTRIES_TOTAL = 32;
constexpr uint64_t ZIP64_END_DIRECTORY_SIZE = 40;
constexpr uint64_t ZIP64_END_DIRECTORY_OFFSET = 48;

// Central directory file header.
constexpr uint64_t CENTRAL_LEN = 46;  // bytes, without name, extra field and comment
constexpr uint64_t CENTRAL_FLAGS = 8;
constexpr uint64_t CENTRAL_METHOD = 10;
constexpr uint64_t CENTRAL_CRC = 16;
constexpr uint64_t CENTRAL_PACKED = 20;
constexpr uint64_t CENTRAL_SIZE = 24;
constexpr uint64_t CENTRAL_NAME_LEN = 28;
constexpr uint64_t CENTRAL_EXTRA_LEN = 30;
constexpr uint64_t CENTRAL_COMMENT_LEN = 32;
constexpr uint64_t CENTRAL_LOCAL_OFFSET = 42;

// Local file header.
constexpr uint64_t LOCAL_LEN = 30;  // bytes, without name and extra field
constexpr uint64_t LOCAL_FLAGS = 6;
constexpr uint64_t LOCAL_METHOD = 8;
constexpr uint64_t LOCAL_CRC = 14;
constexpr uint64_t LOCAL_PACKED = 18;
constexpr uint64_t LOCAL_SIZE = 22;
constexpr uint64_t LOCAL_NAME_LEN = 26;
constexpr uint64_t LOCAL_EXTRA_LEN = 28;

// Data descriptor after the data (flag bit 3): [signature] crc, packed, size.
constexpr uint64_t DESCRIPTOR_LEN = 12;  // bytes, 32-bit sizes, without signature
constexpr uint64_t DESCRIPTOR64_LEN = 20;  // bytes, 64-bit sizes, without signature

constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;

constexpr uint16_t EXTRA_ZIP64 = 0x0001;
constexpr uint16_t EXTRA_AES = 0x9901;
constexpr uint64_t EXTRA_HEADER_LEN = 4;  // id and length
constexpr uint64_t AES_ACTUAL_METHOD = 5;  // within the AES extra field's data
constexpr uint64_t AES_DATA_LEN = 7;

constexpr uint32_t SATURATED32 = 0xFFFFFFFF;
constexpr uint16_t SATURATED16 = 0xFFFF;
constexpr uint16_t METHOD_AES = 99;

struct EntryFields {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t packed = 0;
    uint64_t size = 0;
};

// Applies the extra fields that change what the fixed header says: ZIP64 sizes (only the
// fields that are saturated are present, in this order) and the AES wrapper's real method.
// in_local: a local header's ZIP64 field holds both sizes whenever it is there.
void apply_extra_fields(std::string_view extra, EntryFields& fields, bool in_local) {
    uint64_t pos = 0;
    while (fits(extra, pos, EXTRA_HEADER_LEN)) {
        uint16_t id = le16(extra, pos);
        uint16_t len = le16(extra, pos + 2);
        std::string_view data = slice(extra, pos + EXTRA_HEADER_LEN, len);
        if (data.size() != len) return;  // a field cut short: ignore the rest
        if (id == EXTRA_ZIP64) {
            uint64_t at = 0;
            bool size_there = in_local || fields.size == SATURATED32;
            bool packed_there = in_local || fields.packed == SATURATED32;
            if (size_there && fits(data, at, 8)) {
                fields.size = le64(data, at);
                at += 8;
            }
            if (packed_there && fits(data, at, 8)) fields.packed = le64(data, at);
        } else if (id == EXTRA_AES && data.size() >= AES_DATA_LEN && fields.method == METHOD_AES) {
            fields.method = le16(data, AES_ACTUAL_METHOD);
            fields.flags |= FLAG_ENCRYPTED;
        }
        pos += EXTRA_HEADER_LEN + len;
    }
}

// Little-endian numbers from header bytes already known to be there.
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char* p) { return static_cast<uint32_t>(get16(p)) | static_cast<uint32_t>(get16(p + 2)) << 16; }

bool is_directory_name(std::string_view name) { return !name.empty() && name.back() == '/'; }

// Sets every field of member from an entry; a member already used keeps only its strings' room.
void fill_member(Member& member, std::string_view name, const EntryFields& fields, bool size_known,
                 uint64_t data_offset) {
    member.method.clear();
    member.decodable = true;
    member.data_offset = data_offset;
    member.method_id = fields.method;
    member.flags = fields.flags;
    // Some DOS and early Windows zippers stored '\' between directories.
    set_member_path(member, name);
    member.size = fields.size;
    member.size_known = size_known;
    member.packed = fields.packed;
    member.crc = fields.crc;
    member.crc_bits = 32;
    member.encrypted = (fields.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) != 0;
    if (fields.method == METHOD_AES) member.encrypted = true;
}

Member make_member(std::string_view name, const EntryFields& fields, bool size_known, uint64_t data_offset) {
    Member member;
    fill_member(member, name, fields, size_known, data_offset);
    return member;
}

struct EndRecord {
    uint64_t position = 0;         // of the record that gave the directory's place
    uint64_t entries = 0;
    uint64_t directory_size = 0;
    uint64_t directory_offset = 0;
    bool zip64 = false;
};

// The end record nearest the end whose comment fits in the file.
bool find_end_record(const ArchiveBytes& bytes, EndRecord& end) {
    if (bytes.size() < END_LEN) return false;
    uint64_t last = bytes.size() - END_LEN;
    uint64_t first = last > END_MAX_COMMENT ? last - END_MAX_COMMENT : 0;
    fits(bytes, first, bytes.size() - first);  // a file is read here in one piece
    for (uint64_t pos = last + 1; pos-- > first;) {
        if (le32(bytes, pos) != END_SIGNATURE) continue;
        if (!fits(bytes, pos + END_LEN, le16(bytes, pos + END_COMMENT_LEN))) continue;
        end.position = pos;
        end.entries = le16(bytes, pos + END_ENTRIES_TOTAL);
        end.directory_size = le32(bytes, pos + END_DIRECTORY_SIZE);
        end.directory_offset = le32(bytes, pos + END_DIRECTORY_OFFSET);
        if (pos >= LOCATOR_LEN && le32(bytes, pos - LOCATOR_LEN) == ZIP64_LOCATOR_SIGNATURE) {
            uint64_t record = le64(bytes, pos - LOCATOR_LEN + LOCATOR_RECORD_OFFSET);
            // Data put before the archive (a self-extractor) shifts the record: then it
            // sits right before the locator.
            if (le32(bytes, record) != ZIP64_END_SIGNATURE && pos >= LOCATOR_LEN + ZIP64_END_LEN)
                record = pos - LOCATOR_LEN - ZIP64_END_LEN;
            if (fits(bytes, record, ZIP64_END_LEN) && le32(bytes, record) == ZIP64_END_SIGNATURE) {
                end.position = record;
                end.entries = le64(bytes, record + ZIP64_END_ENTRIES_TOTAL);
                end.directory_size = le64(bytes, record + ZIP64_END_DIRECTORY_SIZE);
                end.directory_offset = le64(bytes, record + ZIP64_END_DIRECTORY_OFFSET);
                end.zip64 = true;
            }
        }
        return true;
    }
    return false;
}

// Whether the bytes hold [offset, offset + length): only the last byte is read, never a
// whole central directory at once.
bool holds(const ArchiveBytes& bytes, uint64_t offset, uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset &&
           (length == 0 || fits(bytes, offset + length - 1, 1));
}

// Where the central directory really starts, or false when it is not where the end
// record says, nor where its size puts it (data prepended to the archive).
bool locate_directory(const ArchiveBytes& bytes, const EndRecord& end, uint64_t& start,
                      uint64_t& shift) {
    if (end.directory_size > end.position) return false;
    uint64_t stated = end.directory_offset;
    uint64_t expected = end.position - end.directory_size;
    bool empty = end.directory_size == 0;
    if (holds(bytes, stated, end.directory_size) && stated + end.directory_size <= end.position &&
        (empty || le32(bytes, stated) == CENTRAL_SIGNATURE)) {
        start = stated;
        shift = 0;
        return true;
    }
    if (expected > stated && (empty || le32(bytes, expected) == CENTRAL_SIGNATURE)) {
        start = expected;
        shift = expected - stated;
        return true;
    }
    return false;
}

struct Reading {
    MemberTable members;
    bool clean = false;
    std::string damage;
};

Reading read_central_directory(const ArchiveBytes& bytes, const EndRecord& end) {
    Reading reading;
    uint64_t start = 0, shift = 0;
    if (!locate_directory(bytes, end, start, shift)) {
        reading.damage = "central directory not where the end record puts it";
        return reading;
    }
    uint64_t limit = start + end.directory_size;
    uint64_t pos = start;
    uint64_t count = 0;
    std::string name, extra;  // of the entry being read; kept to save allocations
    Member member;
    while (pos < limit && fits(bytes, pos, 4) &&
           get32(reinterpret_cast<const unsigned char*>(bytes.loaded(pos))) == CENTRAL_SIGNATURE) {
        if (pos + CENTRAL_LEN > limit) {
            reading.damage = "central directory entry cut short";
            return reading;
        }
        const auto* head =
            fits(bytes, pos, CENTRAL_LEN) ? reinterpret_cast<const unsigned char*>(bytes.loaded(pos)) : nullptr;
        uint64_t name_len = head ? get16(head + CENTRAL_NAME_LEN) : le16(bytes, pos + CENTRAL_NAME_LEN);
        uint64_t extra_len = head ? get16(head + CENTRAL_EXTRA_LEN) : le16(bytes, pos + CENTRAL_EXTRA_LEN);
        uint64_t comment_len = head ? get16(head + CENTRAL_COMMENT_LEN) : le16(bytes, pos + CENTRAL_COMMENT_LEN);
        uint64_t entry_len = CENTRAL_LEN + name_len + extra_len + comment_len;
        if (pos + entry_len > limit) {
            reading.damage = "central directory entry runs past the directory";
            return reading;
        }
        // The whole entry is read at once and taken apart in memory; a file that shrinks
        // under the reading is read a field at a time, each field then 0 where it is gone.
        const unsigned char* entry = fits(bytes, pos, entry_len)
                                         ? reinterpret_cast<const unsigned char*>(bytes.loaded(pos))
                                         : nullptr;
        auto field16 = [&](uint64_t at) { return entry ? get16(entry + at) : le16(bytes, pos + at); };
        auto field32 = [&](uint64_t at) { return entry ? get32(entry + at) : le32(bytes, pos + at); };
        EntryFields fields;
        fields.flags = field16(CENTRAL_FLAGS);
        fields.method = field16(CENTRAL_METHOD);
        fields.crc = field32(CENTRAL_CRC);
        fields.packed = field32(CENTRAL_PACKED);
        fields.size = field32(CENTRAL_SIZE);
        uint64_t local = field32(CENTRAL_LOCAL_OFFSET);
        if (entry) {
            name.assign(reinterpret_cast<const char*>(entry) + CENTRAL_LEN, name_len);
            extra.assign(reinterpret_cast<const char*>(entry) + CENTRAL_LEN + name_len, extra_len);
        } else {
            name = slice(bytes, pos + CENTRAL_LEN, name_len);
            extra = slice(bytes, pos + CENTRAL_LEN + name_len, extra_len);
        }
        if (local == SATURATED32) {
            // The ZIP64 field holds the offset after whichever sizes are saturated.
            uint64_t skip = 0;
            if (fields.size == SATURATED32) skip += 8;
            if (fields.packed == SATURATED32) skip += 8;
            for (uint64_t at = 0; fits(extra, at, EXTRA_HEADER_LEN);
                 at += EXTRA_HEADER_LEN + le16(extra, at + 2)) {
                if (le16(extra, at) == EXTRA_ZIP64 &&
                    fits(extra, at + EXTRA_HEADER_LEN + skip, 8) &&
                    skip + 8 <= le16(extra, at + 2))
                    local = le64(extra, at + EXTRA_HEADER_LEN + skip);
            }
        }
        apply_extra_fields(extra, fields, false);
        pos += entry_len;
        ++count;
        if (is_directory_name(name)) continue;
        // A member whose local header is gone cannot be printed by anything.
        uint64_t local_at = local + shift;
        if (local_at < local || !fits(bytes, local_at, LOCAL_LEN) ||
            get32(reinterpret_cast<const unsigned char*>(bytes.loaded(local_at))) != LOCAL_SIGNATURE) {
            if (reading.damage.empty()) reading.damage = "local header missing for a member";
            continue;
        }
        const auto* local_header = reinterpret_cast<const unsigned char*>(bytes.loaded(local_at));
        uint64_t data_offset =
            local_at + LOCAL_LEN + get16(local_header + LOCAL_NAME_LEN) + get16(local_header + LOCAL_EXTRA_LEN);
        fill_member(member, name, fields, true, data_offset);
        reading.members.push_back(member);
    }
    // Writers that do not use ZIP64 keep only the low 16 bits of a count above 65535.
    uint64_t expected = end.zip64 ? end.entries : (end.entries & SATURATED16);
    uint64_t seen = end.zip64 ? count : (count & SATURATED16);
    if (seen != expected) {
        if (reading.damage.empty()) reading.damage = "central directory has fewer entries than its end record says";
        return reading;
    }
    reading.clean = reading.damage.empty();
    return reading;
}

struct Descriptor {
    uint64_t end = 0;  // first byte after it
    uint32_t crc = 0;
    uint64_t packed = 0;
    uint64_t size = 0;
};

bool is_header_signature(uint32_t sig) {
    return sig == LOCAL_SIGNATURE || sig == CENTRAL_SIGNATURE || sig == END_SIGNATURE ||
           sig == ZIP64_END_SIGNATURE;
}

// Finds the data descriptor of a streamed entry without decompressing: the first place after
// the data start where a descriptor's packed size equals its distance from the data start,
// either behind its own signature or, without one, right before the next header. Every
// search stops at the first hit, so the walk as a whole reads each byte about once.
bool find_descriptor(const ArchiveBytes& bytes, uint64_t data_start, bool zip64, Descriptor& found) {
    uint64_t at = data_start;
    while (true) {
        uint64_t hit = find_pk(bytes, at);
        if (hit == std::string_view::npos) return false;
        uint64_t q = hit;
        uint32_t sig = le32(bytes, q);
        if (sig == DESCRIPTOR_SIGNATURE) {
            uint64_t packed_len = q - data_start;
            if (zip64 && fits(bytes, q + 4, DESCRIPTOR64_LEN) && le64(bytes, q + 8) == packed_len) {
                found = {q + 4 + DESCRIPTOR64_LEN, le32(bytes, q + 4), packed_len, le64(bytes, q + 16)};
                return true;
            }
            if (fits(bytes, q + 4, DESCRIPTOR_LEN) && le32(bytes, q + 8) == packed_len) {
                found = {q + 4 + DESCRIPTOR_LEN, le32(bytes, q + 4), packed_len, le32(bytes, q + 12)};
                return true;
            }
        }
        if (is_header_signature(sig)) {
            uint64_t len = zip64 ? DESCRIPTOR64_LEN : DESCRIPTOR_LEN;
            if (q >= data_start + len) {
                uint64_t d = q - len;
                uint64_t packed_len = d - data_start;
                uint64_t packed = zip64 ? le64(bytes, d + 4) : le32(bytes, d + 4);
                if (packed == packed_len) {
                    found = {q, le32(bytes, d), packed_len,
                             zip64 ? le64(bytes, d + 12) : le32(bytes, d + 8)};
                    return true;
                }
            }
        }
        at = q + 1;
    }
}

// Walks the local headers from the start: for archives whose central directory is gone.
Reading walk_local_headers(const ArchiveBytes& bytes) {
    Reading reading;
    uint64_t pos = 0;
    if (le32(bytes, 0) == SPANNED_MARKER) pos = 4;
    while (true) {
        if (!fits(bytes, pos, 4)) {
            reading.damage = "archive ends before its central directory";
            return reading;
        }
        uint32_t sig = le32(bytes, pos);
        if (sig == CENTRAL_SIGNATURE || sig == END_SIGNATURE || sig == ZIP64_END_SIGNATURE) {
            reading.clean = true;
            return reading;
        }
        if (sig != LOCAL_SIGNATURE || !fits(bytes, pos, LOCAL_LEN)) {
            reading.damage = "local header damaged";
            return reading;
        }
        uint64_t name_len = le16(bytes, pos + LOCAL_NAME_LEN);
        uint64_t extra_len = le16(bytes, pos + LOCAL_EXTRA_LEN);
        if (!fits(bytes, pos + LOCAL_LEN, name_len + extra_len)) {
            reading.damage = "local header cut short";
            return reading;
        }
        EntryFields fields;
        fields.flags = le16(bytes, pos + LOCAL_FLAGS);
        fields.method = le16(bytes, pos + LOCAL_METHOD);
        fields.crc = le32(bytes, pos + LOCAL_CRC);
        fields.packed = le32(bytes, pos + LOCAL_PACKED);
        fields.size = le32(bytes, pos + LOCAL_SIZE);
        auto name = slice(bytes, pos + LOCAL_LEN, name_len);
        auto extra = slice(bytes, pos + LOCAL_LEN + name_len, extra_len);
        bool zip64 = fields.packed == SATURATED32 || fields.size == SATURATED32;
        apply_extra_fields(extra, fields, zip64);
        uint64_t data_start = pos + LOCAL_LEN + name_len + extra_len;
        uint64_t next = 0;
        Descriptor descriptor;
        if ((fields.flags & FLAG_DESCRIPTOR) && find_descriptor(bytes, data_start, zip64, descriptor)) {
            fields.crc = descriptor.crc;
            fields.packed = descriptor.packed;
            fields.size = descriptor.size;
            next = descriptor.end;
        } else if ((fields.flags & FLAG_DESCRIPTOR) && fields.packed == 0) {
            // Streamed and no descriptor found: the member is there, its end is not, and the
            // header's zero CRC is no CRC.
            if (!is_directory_name(name)) {
                Member member = make_member(name, fields, false, data_start);
                if (fields.crc == 0) member.crc_bits = 0;
                reading.members.push_back(member);
            }
            reading.damage = "end of a streamed member not found";
            return reading;
        } else if (within(bytes, data_start, fields.packed)) {
            next = data_start + fields.packed;
        } else {
            // Listed all the same: its decoding fails at the end of the file.
            if (!is_directory_name(name)) reading.members.push_back(make_member(name, fields, true, data_start));
            reading.damage = "member data cut short";
            return reading;
        }
        if (!is_directory_name(name)) reading.members.push_back(make_member(name, fields, true, data_start));
        pos = next;
    }
}

}  // namespace

bool looks_like_zip_start(const ArchiveBytes& bytes) {
    uint32_t sig = le32(bytes, 0);
    return sig == LOCAL_SIGNATURE || sig == END_SIGNATURE || sig == SPANNED_MARKER;
}

namespace {

bool has_zip_end(const ArchiveBytes& bytes) {
    EndRecord end;
    uint64_t start = 0, shift = 0;
    return find_end_record(bytes, end) && locate_directory(bytes, end, start, shift);
}

ArchiveContents read_zip_from(const ArchiveBytes& bytes) {
    ArchiveContents contents;
    contents.format = ArchiveFormat::zip;
    EndRecord end;
    Reading central;
    bool have_end = find_end_record(bytes, end);
    if (have_end) {
        central = read_central_directory(bytes, end);
        if (central.clean) {
            contents.members = std::move(central.members);
            contents.complete = true;
            return contents;
        }
    } else {
        central.damage = "end of central directory not found";
    }
    Reading local = walk_local_headers(bytes);
    if (local.clean || local.members.size() >= central.members.size()) {
        contents.members = std::move(local.members);
        // The local headers may give every member, but the archive's own end is damaged or
        // gone: a usable listing, not a complete one.
        note_damage(contents, local.clean ? central.damage : central.damage + "; " + local.damage);
        return contents;
    }
    contents.members = std::move(central.members);
    note_damage(contents, central.damage);
    return contents;
}

}  // namespace

bool looks_like_zip_end(const ArchiveBytes& bytes) { return has_zip_end(bytes); }

ArchiveContents read_zip(const ArchiveBytes& bytes) { return read_zip_from(bytes); }

}  // namespace delvix::lister

/*
 * Turns members into variable-length byte records and back again, each read against the one before
 * it. push_back swaps the directory and the method details for numbers, builds the record in
 * record_ and hands it to append_record, which picks the chunk and notes where a block begins.
 * Reading goes through const_iterator, which starts at a block's first record and calls
 * read_record until it reaches the index asked for. Writer and reader keep the same running state
 * (Previous), and both must reset it at the same block boundaries, or every later number in the
 * block decodes wrongly.
 */
#include "lister/member_table.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace delvix::lister {

std::string full_path(const Member& member) {
    return member.directory.empty() ? member.name : member.directory + "/" + member.name;
}

namespace {

// The first byte of a record says which fields follow it.
constexpr unsigned char NEW_DIRECTORY = 0x01;   // a directory number follows
constexpr unsigned char NEW_KIND = 0x02;        // a kind number follows
constexpr unsigned char PACKED_DIFFERS = 0x04;  // the packed size follows the size (else they are equal)
constexpr unsigned char HAS_CRC = 0x08;         // four bytes of CRC follow (else it is 0)
constexpr unsigned char DECODABLE = 0x10;

constexpr size_t FIRST_CHUNK = 4096;
constexpr size_t LARGEST_CHUNK = 1 << 20;

// A position holds the chunk number in its high 32 bits and the offset in its low 32, so chunk 2,
// offset 5 is 0x200000005.
constexpr unsigned OFFSET_BITS = 32;
constexpr uint64_t OFFSET_MASK = (uint64_t{1} << OFFSET_BITS) - 1;

uint64_t position_of(size_t chunk, size_t offset) { return uint64_t{chunk} << OFFSET_BITS | offset; }

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
void put_number(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Records are made here, so a number is never longer than ten bytes and never cut short.
uint64_t take_number(const unsigned char*& at) {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        unsigned char byte = *at++;
        value |= uint64_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) return value;
    }
}

// Data offsets are kept as the step from where the member before ended: a few bytes of
// local header, usually. The step may go back, so its sign is in its lowest bit.
uint64_t signed_step(uint64_t from, uint64_t to) {
    // The subtraction wraps, so a backward step looks negative as int64_t. Forward steps become
    // even and backward ones odd: 35 is stored as 70, -3 as 5. Small steps either way thus stay
    // short in put_number.
    uint64_t step = to - from;
    return (step << 1) ^ (static_cast<int64_t>(step) < 0 ? ~uint64_t{0} : 0);
}

uint64_t apply_step(uint64_t from, uint64_t coded) { return from + ((coded >> 1) ^ (~(coded & 1) + 1)); }

size_t common_prefix(const std::string& a, const std::string& b) {
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<size_t>(ia - a.begin());
}

}  // namespace

MemberTable::MemberTable() = default;

uint32_t MemberTable::directory_number(const std::string& directory) {
    if (directory == this->directory(writing_.directory)) return writing_.directory;
    if (directory.empty()) return TOP;
    // With no slots yet this wraps to a huge mask, but the loop then stops at once and the table
    // is built below before any slot is used.
    size_t mask = directory_slots_.size() - 1;
    size_t slot = std::hash<std::string_view>()(directory) & mask;
    // Linear probing; it ends because at least half the slots are free. The slot it stops at is
    // where a new directory goes.
    for (; !directory_slots_.empty() && directory_slots_[slot] != 0; slot = (slot + 1) & mask)
        if (this->directory(directory_slots_[slot] - 1) == directory) return directory_slots_[slot] - 1;
    auto number = static_cast<uint32_t>(directory_count());
    directory_bytes_ += directory;
    directory_starts_.push_back(directory_bytes_.size());
    // The count already includes the new directory and TOP: 64 slots serve up to 32 directories,
    // and the 33rd doubles them to 128. Sizes stay powers of two, which the mask relies on.
    if (2 * directory_count() <= directory_slots_.size()) {
        directory_slots_[slot] = number + 1;
        return number;
    }
    // Twice the slots, every directory but the top placed anew.
    directory_slots_.assign(std::max<size_t>(64, 2 * directory_slots_.size()), 0);
    mask = directory_slots_.size() - 1;
    for (uint32_t placed = TOP + 1; placed <= number; ++placed) {
        size_t at = std::hash<std::string_view>()(this->directory(placed)) & mask;
        while (directory_slots_[at] != 0) at = (at + 1) & mask;
        directory_slots_[at] = placed + 1;
    }
    return number;
}

uint32_t MemberTable::kind_number(const Member& member) {
    Kind kind{member.method, member.method_id, member.flags, member.crc_bits, member.encrypted, member.size_known};
    // Neighbouring members often share a kind, so the last one is tried before the map. Neither
    // being less than the other means they are equal.
    if (writing_.kind != NO_KIND && !(kind < kinds_[writing_.kind]) && !(kinds_[writing_.kind] < kind))
        return writing_.kind;
    auto [it, added] = kind_numbers_.try_emplace(kind, static_cast<uint32_t>(kinds_.size()));
    // The map took its own copy of the key, so kind can still be moved. A kind's number is its
    // index in kinds_, so both must grow together.
    if (added) kinds_.push_back(std::move(kind));
    return it->second;
}

void MemberTable::append_record(const std::string& record) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < record.size()) {
        // A new chunk is about as large as all before it together: 4096, 4096, 8192 and so on, up
        // to 1 MiB. A longer record gets a chunk of its own size.
        size_t size = std::clamp(chunk_bytes_, FIRST_CHUNK, LARGEST_CHUNK);
        chunks_.emplace_back().reserve(std::max(size, record.size()));
        chunk_bytes_ += chunks_.back().capacity();
    }
    // Noted after the chunk is chosen and before the bytes go in, so it is the place where this
    // record begins.
    if (count_ % BLOCK == 0) block_starts_.push_back(position_of(chunks_.size() - 1, chunks_.back().size()));
    chunks_.back().insert(chunks_.back().end(), record.begin(), record.end());
}

void MemberTable::push_back(const Member& member) {
    // A block's first record must be readable without the one before it. The reset makes it carry
    // its kind number, any directory but the top, and its data offset counted from 0.
    if (count_ % BLOCK == 0) writing_ = Previous();
    uint32_t directory = directory_number(member.directory);
    uint32_t kind = kind_number(member);
    unsigned char first = 0;
    if (directory != writing_.directory) first |= NEW_DIRECTORY;
    if (kind != writing_.kind) first |= NEW_KIND;
    if (member.packed != member.size) first |= PACKED_DIFFERS;
    if (member.crc != 0) first |= HAS_CRC;
    if (member.decodable) first |= DECODABLE;

    std::string& record = record_;
    record.assign(1, static_cast<char>(first));
    // The order of the fields from here on is the format: read_record must take them in the same
    // order, under the same bits.
    if (first & NEW_DIRECTORY) put_number(record, directory);
    if (first & NEW_KIND) put_number(record, kind);
    size_t shared = count_ % BLOCK == 0 ? 0 : common_prefix(last_.name, member.name);
    put_number(record, shared);
    put_number(record, member.name.size() - shared);
    record.append(member.name, shared);
    put_number(record, member.size);
    if (first & PACKED_DIFFERS) put_number(record, member.packed);
    if (first & HAS_CRC)
        for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>(member.crc >> (8 * i)));
    put_number(record, signed_step(writing_.data_end, member.data_offset));
    append_record(record);

    writing_.directory = directory;
    writing_.kind = kind;
    writing_.data_end = member.data_offset + member.packed;
    last_ = member;
    ++count_;
}

uint64_t MemberTable::read_record(uint64_t position, Previous& previous, Member& member) const {
    const std::vector<unsigned char>& chunk = chunks_[position >> OFFSET_BITS];
    const unsigned char* start = chunk.data() + (position & OFFSET_MASK);
    const unsigned char* at = start;
    unsigned char first = *at++;
    if (first & NEW_DIRECTORY) {
        previous.directory = static_cast<uint32_t>(take_number(at));
        // Without the bit, member keeps the directory it had from the record before, so callers
        // must pass the same member along with previous.
        member.directory = directory(previous.directory);
    }
    if (first & NEW_KIND) {
        previous.kind = static_cast<uint32_t>(take_number(at));
        kinds_[previous.kind].give_to(member);
    }
    size_t shared = take_number(at);
    size_t added = take_number(at);
    // Cuts the previous name back to the shared part, then adds the rest: "file1.txt" with 4
    // shared and "2.txt" added gives "file2.txt".
    member.name.resize(shared);
    member.name.append(reinterpret_cast<const char*>(at), added);
    at += added;
    member.size = take_number(at);
    member.packed = first & PACKED_DIFFERS ? take_number(at) : member.size;
    member.crc = 0;
    if (first & HAS_CRC) {
        for (int i = 0; i < 4; ++i) member.crc |= uint32_t{at[i]} << (8 * i);
        at += 4;
    }
    member.data_offset = apply_step(previous.data_end, take_number(at));
    member.decodable = (first & DECODABLE) != 0;
    previous.data_end = member.data_offset + member.packed;

    size_t end = (position & OFFSET_MASK) + static_cast<size_t>(at - start);
    // A record that ends at the chunk's used size, not its capacity, is followed by one in the
    // next chunk.
    if (end == chunk.size()) return position_of((position >> OFFSET_BITS) + 1, 0);
    return position_of(position >> OFFSET_BITS, end);
}

MemberTable::const_iterator::const_iterator(const MemberTable* table, size_t index) : table_(table), index_(index) {
    // An index at or past the count reads nothing; comparison looks at the index alone, so this
    // serves as end().
    if (index_ >= table_->count_) return;
    // Steps back to the block's start and decodes forward: index 37 starts at 32 and reads six
    // records.
    index_ -= index_ % BLOCK;
    next_ = table_->block_starts_[index_ / BLOCK];
    read();
    while (index_ < index) {
        ++index_;
        read();
    }
}

void MemberTable::const_iterator::read() {
    if (index_ % BLOCK == 0) {
        previous_ = Previous();
        // A top-level member at a block's start carries no directory number, so the old directory
        // would otherwise remain. The kind and the whole name are written there and need no
        // clearing.
        member_.directory.clear();
    }
    position_ = next_;
    next_ = table_->read_record(position_, previous_, member_);
}

MemberTable::const_iterator& MemberTable::const_iterator::operator++() {
    if (++index_ < table_->count_) read();
    return *this;
}

MemberTable::const_iterator MemberTable::begin() const { return const_iterator(this, 0); }

MemberTable::const_iterator MemberTable::end() const { return const_iterator(this, count_); }

MemberTable::const_iterator MemberTable::iterator_at(size_t index) const {
    return const_iterator(this, std::min(index, count_));
}

// Past the end this gives a default Member; at() throws instead.
const Member MemberTable::operator[](size_t index) const { return *const_iterator(this, index); }

const Member MemberTable::at(size_t index) const {
    if (index >= count_) throw std::out_of_range("lister::MemberTable::at");
    return (*this)[index];
}

// Flips one bit in the stored record, so no length or position changes. The iterator must stand on
// a member of this table, and its own decoded copy keeps the old value.
void MemberTable::set_decodable(const const_iterator& at, bool decodable) {
    unsigned char& first = chunks_[at.position_ >> OFFSET_BITS][at.position_ & OFFSET_MASK];
    first = decodable ? first | DECODABLE : first & ~DECODABLE;
    // back() returns a separate copy, which has to follow.
    if (at.index_ + 1 == count_) last_.decodable = decodable;
}

// Records hold kind numbers, so changing kinds_ renames every member without touching a record.
// name_of sees a Member whose name, sizes and offset are defaults.
void MemberTable::rename_methods(const std::function<std::string(const Member&)>& name_of) {
    Member member;
    for (Kind& kind : kinds_) {
        kind.give_to(member);
        kind.method = name_of(member);
    }
    // Kinds that now look alike stay apart; a member added later joins the first of them.
    kind_numbers_.clear();
    // The old keys hold the old names, so the map is rebuilt; try_emplace keeps the lowest number
    // among equal kinds.
    for (size_t i = 0; i < kinds_.size(); ++i) kind_numbers_.try_emplace(kinds_[i], static_cast<uint32_t>(i));
    // An empty table has no last kind, and NO_KIND must not be used as an index.
    if (count_ > 0) last_.method = kinds_[writing_.kind].method;
}

}  // namespace delvix::lister

#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace delvix::lister {

// One member as the archive's own headers describe it.
struct Member {
    std::string name;        // last component of the stored path, as stored
    std::string directory;   // the directories before it, joined with '/', no trailing '/'; empty at the top
    uint64_t size = 0;       // original size in bytes
    bool size_known = true;  // false when no header that was read gives it (a streamed ZIP entry)
    uint64_t packed = 0;     // compressed size in bytes
    uint32_t crc = 0;        // stored CRC of the original data
    int crc_bits = 0;        // 32 (ZIP, ARJ), 16 (ARC, PAK, LZH, ZOO), 0 when none is stored
    std::string method;      // short method name, one word without blanks ("deflate", "lh5", ...)
    bool encrypted = false;
    bool decodable = true;   // false when delvix has no decoder for the method: the listing then
                             // offers the member as a '-' entry with its reason
    uint64_t data_offset = 0;  // where the packed data starts in the archive file
    unsigned method_id = 0;    // the format's own method number (ZIP, ARC, ZOO, ARJ)
    unsigned flags = 0;        // the format's own member flags (ZIP's general purpose bits, ARJ's flags;
                               // LZH: the header level << 8 | the header's OS id byte)
};

// The member's path: its directory, '/', its name; the name alone at the top.
std::string full_path(const Member& member);

// The members of an archive in archive order, packed so that an archive of millions of
// members fits in a few bytes a member: each member is a short record of numbers and of the
// part of its name that differs from the name before; directories and method details are
// held once each and named by number. Records are read in order from the start of a block
// of BLOCK members, so reading in archive order is fast and any one member is found quickly.
// Members come out as copies: what a caller changes in one is not kept, except decodable
// through set_decodable() and the method's name through rename_methods().
class MemberTable {
public:
    static constexpr size_t BLOCK = 16;
    static constexpr uint32_t TOP = 0;  // the directory number of members at the top

    class const_iterator;

    MemberTable();
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void push_back(const Member& member);
    void clear() { *this = MemberTable(); }

    // A copy of one member; const, so that a change to it cannot look as if it were kept.
    const Member operator[](size_t index) const;
    const Member at(size_t index) const;  // throws std::out_of_range past the end, as a vector does
    const Member& back() const { return last_; }  // the last pushed, kept whole

    const_iterator begin() const;
    const_iterator end() const;
    const_iterator iterator_at(size_t index) const;  // end() when index is size() or more
    void set_decodable(const const_iterator& at, bool decodable);
    // Gives every member the method name that name_of returns for it, from the method fields
    // (method, method_id, flags, crc_bits, encrypted, size_known) alone: it is called once for
    // each set of them that members share, not once a member.
    void rename_methods(const std::function<std::string(const Member&)>& name_of);

    // The directories by number: TOP ("") first, then the others in the order of their first member.
    size_t directory_count() const { return directory_starts_.size() - 1; }
    std::string_view directory(uint32_t number) const {
        return std::string_view(directory_bytes_)
            .substr(directory_starts_[number], directory_starts_[number + 1] - directory_starts_[number]);
    }

private:
    // What many members share: everything but the name, the numbers and decodable.
    struct Kind {
        std::string method;
        unsigned method_id;
        unsigned flags;
        int crc_bits;
        bool encrypted;
        bool size_known;
        auto key() const { return std::tie(method, method_id, flags, crc_bits, encrypted, size_known); }
        void give_to(Member& member) const {
            member.method = method;
            member.method_id = method_id;
            member.flags = flags;
            member.crc_bits = crc_bits;
            member.encrypted = encrypted;
            member.size_known = size_known;
        }
        bool operator<(const Kind& other) const { return key() < other.key(); }
    };
    // What a record is read against: the record before it in its block (its name is the
    // member's own name, which the next record changes in place).
    struct Previous {
        uint32_t directory = TOP;
        uint32_t kind = NO_KIND;
        uint64_t data_end = 0;  // data offset + packed size
    };
    static constexpr uint32_t NO_KIND = UINT32_MAX;

    uint32_t directory_number(const std::string& directory);
    uint32_t kind_number(const Member& member);
    void append_record(const std::string& record);
    // Reads the record at position into member, whose name, directory and method are those
    // of the record before (previous); moves previous on and returns the next record's position.
    uint64_t read_record(uint64_t position, Previous& previous, Member& member) const;

    // Records never span chunks; a position is a chunk's number and an offset into it.
    // Chunks grow with the table, so that a small archive holds little and a big one
    // is never copied to grow.
    std::vector<std::vector<unsigned char>> chunks_;
    size_t chunk_bytes_ = 0;  // all chunks together
    std::vector<uint64_t> block_starts_;  // the position of every BLOCK-th record
    size_t count_ = 0;
    // The directories one after another, where each starts (and, last, where the last ends),
    // and an open-addressed table of their numbers + 1 by hash (0: free), at most half full.
    std::string directory_bytes_;
    std::vector<uint64_t> directory_starts_{0, 0};
    std::vector<uint32_t> directory_slots_;
    std::vector<Kind> kinds_;
    std::map<Kind, uint32_t> kind_numbers_;
    Previous writing_;
    Member last_;
    std::string record_;  // the record being made, kept to save an allocation a member

    friend class const_iterator;
};

// Walks the members in archive order; each is decoded once, as the iterator reaches it.
class MemberTable::const_iterator {
public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using reference = const Member&;
    using pointer = const Member*;
    using iterator_category = std::input_iterator_tag;

    const_iterator() = default;
    const Member& operator*() const { return member_; }
    const Member* operator->() const { return &member_; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    size_t index() const { return index_; }
    uint32_t directory_number() const { return previous_.directory; }

private:
    friend class MemberTable;
    const_iterator(const MemberTable* table, size_t index);
    void read();

    const MemberTable* table_ = nullptr;
    size_t index_ = 0;
    uint64_t position_ = 0;  // of the current record
    uint64_t next_ = 0;      // of the record after it
    MemberTable::Previous previous_;
    Member member_;
};

}  // namespace delvix::lister

// The packed member table gives back every member exactly as it was added, in order and at
// any index, whatever its fields hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "lister/member_table.h"

namespace {

using delvix::lister::Member;
using delvix::lister::MemberTable;

auto fields(const Member& m) {
    return std::tie(m.name, m.directory, m.size, m.size_known, m.packed, m.crc, m.crc_bits, m.method, m.encrypted,
                    m.decodable, m.data_offset, m.method_id, m.flags);
}

std::string describe(const Member& m) {
    return m.directory + "/" + m.name.substr(0, 40) + " size " + std::to_string(m.size) + " packed " +
           std::to_string(m.packed) + " at " + std::to_string(m.data_offset) + " " + m.method;
}

// Members as a big archive has them (runs of one directory, names that count up, offsets
// that step forward by a header) mixed with everything a damaged or odd one may give:
// empty and huge names, offsets that go back or wrap, sizes at the limits.
std::vector<Member> varied_members(size_t count) {
    std::mt19937_64 random(20261224);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    const std::string directories[] = {"", "DIR0001", "DIR0002", "a/b/c", std::string(300, 'd'), "x\x01y"};
    const std::string methods[] = {"stored", "deflate", "lh5", "", "method77"};
    const uint64_t limits[] = {0, 1, 127, 128, 0xFFFFFFFF, std::numeric_limits<uint64_t>::max()};
    std::vector<Member> out;
    Member m;
    m.method = "stored";
    m.crc_bits = 32;
    for (size_t i = 0; i < count; ++i) {
        if (chance(10)) m.directory = directories[random() % std::size(directories)];
        if (chance(70)) m.name = std::to_string(1000000 + i).insert(0, 1, 'F') + ".TXT";
        else if (chance(5)) m.name.clear();
        else if (chance(2)) m.name = std::string(1500000, 'L');  // more than a chunk
        else m.name = std::string(1 + random() % 40, static_cast<char>('a' + random() % 26)) + "\xE9";
        if (chance(5)) {
            m.method = methods[random() % std::size(methods)];
            m.method_id = static_cast<unsigned>(random() % 100000);
            m.flags = static_cast<unsigned>(random() % 0x10000);
            m.crc_bits = static_cast<int>(random() % 3) * 16;
            m.encrypted = chance(20);
            m.size_known = chance(90);
        }
        m.decodable = chance(90);
        m.size = chance(50) ? 0 : chance(90) ? random() % 5000 : limits[random() % std::size(limits)];
        m.packed = chance(60) ? m.size : chance(90) ? random() % 5000 : limits[random() % std::size(limits)];
        m.crc = chance(30) ? 0 : static_cast<uint32_t>(random());
        uint64_t end = out.empty() ? 0 : out.back().data_offset + out.back().packed;
        if (chance(85)) m.data_offset = end + 30 + m.name.size() % 100;
        else if (chance(50)) m.data_offset = end - random() % 100000;  // back, or round past zero
        else m.data_offset = limits[random() % std::size(limits)];
        out.push_back(m);
    }
    return out;
}

TEST(MemberTable, GivesBackEveryMemberInOrderAndAtAnyIndex) {
    const std::vector<Member> members = varied_members(3000);
    MemberTable table;
    for (const Member& m : members) table.push_back(m);
    ASSERT_EQ(table.size(), members.size());

    size_t index = 0;
    for (auto it = table.begin(); it != table.end(); ++it, ++index) {
        ASSERT_EQ(it.index(), index);
        ASSERT_EQ(fields(*it), fields(members[index])) << index << ": " << describe(*it) << " | " << describe(members[index]);
        ASSERT_EQ(table.directory(it.directory_number()), members[index].directory);
    }
    EXPECT_EQ(index, members.size());
    for (size_t i = 0; i < members.size(); ++i) ASSERT_EQ(fields(table[i]), fields(members[i])) << i;
    // From any place on, the members that follow come in order.
    for (size_t from : {size_t{1}, MemberTable::BLOCK - 1, MemberTable::BLOCK, MemberTable::BLOCK + 1, size_t{2999}}) {
        size_t i = from;
        for (auto it = table.iterator_at(from); it != table.end(); ++it, ++i) ASSERT_EQ(fields(*it), fields(members[i])) << i;
        EXPECT_EQ(i, members.size());
    }
    EXPECT_TRUE(table.iterator_at(members.size()) == table.end());
    EXPECT_EQ(fields(table.back()), fields(members.back()));
    EXPECT_EQ(fields(table.at(0)), fields(members[0]));
    EXPECT_THROW(table.at(members.size()), std::out_of_range);
}

TEST(MemberTable, CopiesAreIndependentAndPrintableCanBeChanged) {
    const std::vector<Member> members = varied_members(100);
    MemberTable table;
    for (const Member& m : members) table.push_back(m);
    MemberTable copy = table;
    Member more;
    more.name = "MORE.TXT";
    more.directory = "DIR0001";
    copy.push_back(more);
    ASSERT_EQ(copy.size(), members.size() + 1);
    EXPECT_EQ(fields(copy[members.size()]), fields(more));
    for (size_t i = 0; i < members.size(); ++i) ASSERT_EQ(fields(copy[i]), fields(members[i])) << i;
    EXPECT_EQ(table.size(), members.size());

    for (auto it = table.begin(); it != table.end(); ++it)
        if (it.index() % 3 == 0) table.set_decodable(it, !it->decodable);
    for (size_t i = 0; i < members.size(); ++i) {
        Member expected = members[i];
        if (i % 3 == 0) expected.decodable = !expected.decodable;
        ASSERT_EQ(fields(table[i]), fields(expected)) << i;
    }
    EXPECT_EQ(table.back().decodable, members.back().decodable != ((members.size() - 1) % 3 == 0));
    for (size_t i = 0; i < members.size(); ++i) ASSERT_EQ(copy[i].decodable, members[i].decodable) << i;
}

// Renaming goes by the fields members share: every member of one kind gets the name made
// from them, the others keep theirs, and members added afterwards are stored as before.
TEST(MemberTable, RenamesMethodsByKind) {
    std::vector<Member> members = varied_members(3000);
    MemberTable table;
    for (const Member& m : members) table.push_back(m);
    size_t calls = 0;
    auto name_of = [&calls](const Member& m) {
        ++calls;
        return m.method + "#" + std::to_string(m.method_id % 7) + (m.encrypted ? "e" : "");
    };
    table.rename_methods(name_of);
    EXPECT_LT(calls, members.size() / 4);  // once a kind, not once a member
    for (Member& m : members) m.method = name_of(m);
    for (size_t i = 0; i < members.size(); ++i) ASSERT_EQ(fields(table[i]), fields(members[i])) << i;
    EXPECT_EQ(fields(table.back()), fields(members.back()));

    Member later = members.front();
    later.name = "LATER.TXT";
    table.push_back(later);
    EXPECT_EQ(fields(table[members.size()]), fields(later));
    EXPECT_EQ(fields(table[0]), fields(members[0]));
}

}  // namespace

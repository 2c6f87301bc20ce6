/*
 * Checks which members overlapping_members reports when their data ranges share bytes of the file.
 * Ranges that overlap, directly or through others, form a group; its member with the lowest index
 * is kept and the others are reported in index order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lister/member_overlap.h"

namespace {

using delvix::lister::DataSpan;

struct OverlapCase {
    const char* what;
    std::vector<DataSpan> spans;
    uint64_t file_size;
    std::vector<size_t> overlapping;
};

TEST(MemberOverlap, GroupsKeepTheirFirstMemberOnly) {
    // A range that runs past file_size counts as one byte at its offset, so {10, 1u << 30} in a
    // 100-byte file leaves {11, 5} free. In the chain, 12 lies beyond the first range but inside
    // the second, which ends at 15.
    const std::vector<OverlapCase> cases = {
        {"members one after another", {{0, 10}, {10, 5}, {15, 1}}, 100, {}},
        {"members with gaps and out of order", {{50, 10}, {0, 10}, {20, 10}}, 100, {}},
        {"empty members at one place", {{10, 0}, {10, 0}, {10, 5}}, 100, {}},
        {"every entry on one member's data", {{4, 90}, {4, 90}, {4, 90}, {4, 90}}, 100, {1, 2, 3}},
        {"a later entry inside an earlier one", {{0, 50}, {60, 10}, {20, 5}}, 100, {2}},
        {"an earlier entry inside a later one", {{20, 5}, {0, 50}}, 100, {1}},
        {"a touching end is no overlap", {{0, 10}, {10, 10}}, 20, {}},
        {"one byte in common", {{0, 11}, {10, 10}}, 20, {1}},
        {"a chain of overlaps is one group", {{0, 10}, {5, 10}, {12, 10}, {30, 1}}, 100, {1, 2}},
        {"past the end claims its first byte", {{0, 10}, {10, 1u << 30}, {11, 5}}, 100, {}},
        {"past the end at one place", {{10, 1u << 30}, {10, 1u << 30}}, 100, {1}},
        {"an offset past the end", {{200, 5}, {200, 5}, {0, 5}}, 100, {1}},
        {"sizes near the top of 64 bits", {{UINT64_MAX - 1, UINT64_MAX}, {0, UINT64_MAX}}, 100, {}},
    };
    for (const auto& c : cases) {
        std::vector<DataSpan> spans = c.spans;
        // The cases leave the index out; the results refer to it.
        for (size_t i = 0; i < spans.size(); ++i) spans[i].index = i;
        EXPECT_EQ(delvix::lister::overlapping_members(spans, c.file_size), c.overlapping) << c.what;
    }
}

TEST(MemberOverlap, TenThousandEntriesOnOneMember) {
    std::vector<DataSpan> spans;
    for (size_t i = 0; i < 10001; ++i) spans.push_back({30, 1u << 30, i});
    // Starts exactly where the others end, and the file is long enough for all ranges to count in
    // full, so this one stays out.
    spans.push_back({(1u << 30) + 30, 100, 10001});
    const auto overlapping = delvix::lister::overlapping_members(spans, (1u << 30) + 200);
    ASSERT_EQ(overlapping.size(), 10000u);
    EXPECT_EQ(overlapping.front(), 1u);
    EXPECT_EQ(overlapping.back(), 10000u);
}

}  // namespace

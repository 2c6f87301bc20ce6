#include "lister/member_overlap.h"

#include <algorithm>

namespace delvix::lister {

std::vector<size_t> overlapping_members(std::vector<DataSpan> spans, uint64_t file_size) {
    struct Claim {
        uint64_t start;
        uint64_t end;
        size_t index;
    };
    std::vector<Claim> claims;
    claims.reserve(spans.size());
    for (const DataSpan& s : spans) {
        if (s.packed == 0) continue;
        const bool fits = s.offset <= file_size && s.packed <= file_size - s.offset;
        claims.push_back({s.offset, fits ? s.offset + s.packed : s.offset + 1, s.index});
    }
    spans = {};
    std::vector<size_t> overlapping;
    if (claims.size() < 2) return overlapping;
    auto before = [](const Claim& a, const Claim& b) {
        return a.start != b.start ? a.start < b.start : a.index < b.index;
    };
    // An archiver writes the members' data in archive order: then there is nothing to sort.
    if (!std::is_sorted(claims.begin(), claims.end(), before)) std::sort(claims.begin(), claims.end(), before);
    // Sorted by start, a group is a run in which every claim starts before the furthest end
    // of those before it; all of the group but its first member in archive order overlap.
    size_t group = 0;
    uint64_t group_end = claims[0].end;
    auto close_group = [&](size_t end) {
        if (end - group < 2) return;
        size_t first = group;
        for (size_t k = group; k < end; ++k)
            if (claims[k].index < claims[first].index) first = k;
        for (size_t k = group; k < end; ++k)
            if (k != first) overlapping.push_back(claims[k].index);
    };
    for (size_t k = 1; k < claims.size(); ++k) {
        if (claims[k].start < group_end) {
            group_end = std::max(group_end, claims[k].end);
            continue;
        }
        close_group(k);
        group = k;
        group_end = claims[k].end;
    }
    close_group(claims.size());
    std::sort(overlapping.begin(), overlapping.end());
    return overlapping;
}

}  // namespace delvix::lister

#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace delvix::lister {

// Where one member's packed data lies in the archive file, as its headers say.
struct DataSpan {
    uint64_t offset = 0;
    uint64_t packed = 0;
    size_t index = 0;  // the member's place in archive order
};

// The members (by the index of their spans) whose packed data shares bytes
// with another member's: in every group of members whose spans overlap one another, all
// but the first in archive order. No archive written by an archiver has such members; a
// crafted one uses them to make one block of data count as thousands of members. A span
// that runs past the end of the file (file_size) claims only its first byte here, since
// it cannot be read whole anyway; members without data claim nothing. Ascending order.
std::vector<size_t> overlapping_members(std::vector<DataSpan> spans, uint64_t file_size);

}  // namespace delvix::lister

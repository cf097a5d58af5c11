// The checks that copy and patch make of each range piece, in their order: its form, the
// conversion of its ends, its trace line, the order of its ends and its place in the source.
#pragma once

#include <cstdint>
#include <string_view>

namespace byterange {

struct RangePiece {
    int status = 0; // 0 when the piece passed, else the status of the failed check
    std::uint32_t st = 0;
    std::uint32_t ed = 0;
};

// The status numbers differ between the commands; the checks do not.
struct RangeStatuses {
    int malformed;
    int disordered;
    int outOfSource;
};

// Writes the trace line and, for a piece that fails, its error line. A value that does not
// convert is raised as a failure.
RangePiece checkRangePiece(std::string_view piece, std::uint32_t sourceSize,
                           const RangeStatuses& statuses);

// The out-of-range line, shared by the source and the destination bounds tests.
void writeOutOfRange(std::uint32_t sourceSize, const RangePiece& piece);

} // namespace byterange

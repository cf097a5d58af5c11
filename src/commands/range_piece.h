// The checks that copy and patch make of each range piece, in their order: its form, the
// conversion of its ends, its trace line, the order of its ends and its place in the source.
#pragma once

#include <cstdint>
#include <string_view>

#include "fileio/file_access.h"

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

// Which bytes of a source the ranges of `range` use: from the lowest start to one past the
// highest end among the pieces that are well formed (none: nothing). A source without a size of
// its own is read no further and kept only from that start; the checks then run as for a file
// of the size read.
BytesAsked bytesAskedOf(std::string_view range);

// How far into a destination the pieces of `range` reach when placed at the offsets of
// `value`, among the pieces that are well formed; kept from its start.
BytesAsked bytesAskedOf(std::string_view range, std::string_view value);

// The out-of-range line, shared by the source and the destination bounds tests.
void writeOutOfRange(std::uint32_t sourceSize, const RangePiece& piece);

} // namespace byterange

// Planning the reads behind a list of pieces that a file is written from: the pieces are taken
// in the order they are written, in batches whose source bytes fit in one window of memory;
// within a batch, pieces that lie near each other in a source share one read, and a piece
// repeated many times is read once. The plan says nothing of how files are read or written, so
// that every platform follows the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fileio/file_access.h"

namespace byterange {

// One read: `length` bytes of `source` from `offset`, put at `windowAt` in the window.
struct ReadStretch {
    const FileContents* source;
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t windowAt;
};

// The pieces from the end of the batch before up to `endPiece` (not included), written after
// `reads` have filled the window.
struct ReadBatch {
    std::size_t endPiece = 0;
    std::vector<ReadStretch> reads; // in the order of their places in the sources
};

struct ReadPlan {
    std::vector<ReadBatch> batches;
    std::vector<std::size_t> windowAt; // for each piece, where its bytes lie in the window
    std::size_t windowSize = 0;        // the most that any batch needs
};

struct ReadLimits {
    // The window a batch may fill, and the larger one that a plan takes where the small one
    // reads in many calls that are not full windows and the large one saves at least half of
    // them: a reordering of many small pieces.
    std::size_t window;
    std::size_t largeWindow;
    // Bytes between two pieces of a source up to which they are read as one: reading a gap
    // this size costs less than a call of its own.
    std::uint64_t mergeGap;
};

// Plans the reads for `pieces`, in the order they are written. No piece may be longer than
// `limits.window`; pieces of length 0 are read from nowhere.
ReadPlan planReads(std::span<const FileSlice> pieces, const ReadLimits& limits);

// How many reads the plan makes in all.
std::size_t readCount(const ReadPlan& plan);

} // namespace byterange

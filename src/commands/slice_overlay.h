// A file's new contents as slices laid over its old ones: each slice placed later covers what
// lies beneath it, and the result says where every byte comes from without moving any.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "fileio/file_access.h"

namespace byterange {

// Slices keyed by where they start in the new file; together they cover it without gaps.
struct SliceOverlay {
    std::map<std::uint64_t, FileSlice> slices;
};

// An overlay that starts as the whole of `base`.
SliceOverlay overlayOf(const FileContents& base);

// Places `slice` at `at`; it must lie inside the file.
void placeSlice(SliceOverlay& overlay, std::uint64_t at, const FileSlice& slice);

std::vector<FileSlice> overlaySlices(const SliceOverlay& overlay);

} // namespace byterange

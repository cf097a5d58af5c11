// Placing slices over a file's contents in O(log n) each, so that a long offset list stays
// fast.
#include "commands/slice_overlay.h"

namespace byterange {

namespace {

// Makes `at` the start of a slice, splitting the slice that spans it.
void splitAt(SliceOverlay& overlay, std::uint64_t at) {
    auto after = overlay.slices.upper_bound(at);
    if (after == overlay.slices.begin()) {
        return;
    }
    const auto spanning = std::prev(after);
    const std::uint64_t start = spanning->first;
    FileSlice& left = spanning->second;
    if (start == at || start + left.length <= at) {
        return;
    }
    const std::uint64_t leftLength = at - start;
    const FileSlice right{left.source, left.offset + leftLength, left.length - leftLength};
    left.length = leftLength;
    overlay.slices.emplace_hint(after, at, right);
}

} // namespace

SliceOverlay overlayOf(const FileContents& base) {
    SliceOverlay overlay;
    if (base.size > 0) {
        overlay.slices.emplace(0, FileSlice{&base, 0, base.size});
    }
    return overlay;
}

void placeSlice(SliceOverlay& overlay, std::uint64_t at, const FileSlice& slice) {
    if (slice.length == 0) {
        return;
    }
    const std::uint64_t end = at + slice.length;
    splitAt(overlay, at);
    splitAt(overlay, end);
    overlay.slices.erase(overlay.slices.lower_bound(at), overlay.slices.lower_bound(end));
    overlay.slices.emplace(at, slice);
}

std::vector<FileSlice> overlaySlices(const SliceOverlay& overlay) {
    std::vector<FileSlice> result;
    result.reserve(overlay.slices.size());
    for (const auto& entry : overlay.slices) {
        result.push_back(entry.second);
    }
    return result;
}

} // namespace byterange

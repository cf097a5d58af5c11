// Tests of laying slices over a file's contents, against a plain byte-by-byte model.
#include "commands/slice_overlay.h"

#include <gtest/gtest.h>

#include <random>

namespace byterange {
namespace {

// Where each byte of the result comes from: 'd' or 's' and the position there.
using Origin = std::pair<const FileContents*, std::uint64_t>;

// Spelling the slices out byte by byte makes the comparison independent of where the overlay cuts
// them. An empty slice would vanish in this form, so it is refused separately.
std::vector<Origin> origins(const std::vector<FileSlice>& slices) {
    std::vector<Origin> result;
    for (const FileSlice& slice : slices) {
        EXPECT_GT(slice.length, 0u);
        for (std::uint64_t i = 0; i < slice.length; ++i) {
            result.emplace_back(slice.source, slice.offset + i);
        }
    }
    return result;
}

TEST(SliceOverlay, MatchesByteByByteCopyingForRandomPlacements) {
    FileContents destination;
    destination.size = 64;
    FileContents source;
    source.size = 64;
    std::mt19937 random(12345);
    for (int round = 0; round < 500; ++round) {
        SliceOverlay overlay = overlayOf(destination);
        std::vector<Origin> model;
        for (std::uint64_t i = 0; i < destination.size; ++i) {
            model.emplace_back(&destination, i);
        }
        // From 0 to 7 placements; with none, the result must be the destination unchanged.
        const int pieces = static_cast<int>(random() % 8);
        for (int p = 0; p < pieces; ++p) {
            const std::uint64_t length = 1 + random() % 20;
            // The + 1 lets a piece touch the very end: a length of 20 allows starts from 0 to 44,
            // and 44 + 20 is 64.
            const std::uint64_t st = random() % (source.size - length + 1);
            const std::uint64_t at = random() % (destination.size - length + 1);
            placeSlice(overlay, at, {&source, st, length});
            for (std::uint64_t k = 0; k < length; ++k) {
                // Later placements overwrite earlier ones, so the overlay must let the newest
                // slice win wherever they overlap.
                model[at + k] = {&source, st + k};
            }
        }
        ASSERT_EQ(origins(overlaySlices(overlay)), model) << "round " << round;
    }
}

// Expects an empty list, not one slice of length 0.
TEST(SliceOverlay, EmptyBaseHasNoSlices) {
    FileContents empty;
    EXPECT_TRUE(overlaySlices(overlayOf(empty)).empty());
}

} // namespace
} // namespace byterange

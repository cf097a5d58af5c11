// Tests of the read plan: a table of lists with the reads they must give, and random lists
// whose plans are carried out on made-up sources and must put every piece's bytes in place.
#include "fileio/read_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

namespace byterange {
namespace {

// Checks planReads in two ways: against a table of the exact batches it must give, and by carrying
// plans out on made-up contents. Table pieces name a source by number; slicesOf turns them into
// slices and batchesOf brings the plan back to values that == can compare. checkCarriedOut then
// replays the plan in a string used as the window, with byteAt supplying the bytes. Random lists
// have no expected reads, so they rely on that replay and a bound on the read count. The two
// sources serve here only as addresses that tell one file from another.
FileContents sources[2];

constexpr std::uint64_t KiB = 1024;

// A piece as the table gives it: which source, from where, how long.
struct Piece {
    int source;
    std::uint64_t offset;
    std::uint64_t length;
};

struct Read {
    int source;
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const Read&) const = default;
};

struct Batch {
    // One past the batch's last piece, counted from the start of the whole list and not from the
    // batch.
    std::size_t endPiece;
    std::vector<Read> reads;
    bool operator==(const Batch&) const = default;
};

std::vector<FileSlice> slicesOf(const std::vector<Piece>& pieces) {
    std::vector<FileSlice> slices;
    for (const Piece& piece : pieces) {
        slices.push_back({&sources[piece.source], piece.offset, piece.length});
    }
    return slices;
}

// Leaves windowAt out, so the table fixes which bytes are read and in what order, while their
// places in the window are left to checkCarriedOut.
std::vector<Batch> batchesOf(const ReadPlan& plan) {
    std::vector<Batch> batches;
    for (const ReadBatch& batch : plan.batches) {
        Batch seen{batch.endPiece, {}};
        for (const ReadStretch& read : batch.reads) {
            seen.reads.push_back({read.source == &sources[0] ? 0 : 1, read.offset, read.length});
        }
        batches.push_back(seen);
    }
    return batches;
}

// The byte that position `offset` of a made-up source holds.
char byteAt(const FileContents* source, std::uint64_t offset) {
    // The offset / 251 term breaks the 256-byte period of the product: offset 0 gives 0 and offset
    // 256 gives 1. The 77 sets the two sources apart at equal offsets.
    return static_cast<char>((offset * 131 + offset / 251 + (source == &sources[0] ? 0 : 77)) &
                             0xFF);
}

// Carries the plan out: fills the window batch by batch and checks that every piece finds its
// own bytes where the plan says, that reads stay inside the window and do not overlap, and
// that no batch needs more than `window`.
void checkCarriedOut(const std::vector<FileSlice>& pieces, const ReadPlan& plan, std::size_t window,
                     const std::string& what) {
    // Kept across batches, unlike `filled`, which starts afresh in each one: bytes left by an
    // earlier batch cannot pass for bytes the current batch has read.
    std::string memory(plan.windowSize, '\0');
    std::size_t first = 0;
    for (const ReadBatch& batch : plan.batches) {
        // A batch has to take at least one piece, or whoever carries out the plan would make no
        // progress.
        ASSERT_GT(batch.endPiece, first) << what;
        std::string filled(plan.windowSize, '.');
        std::size_t used = 0;
        for (const ReadStretch& read : batch.reads) {
            ASSERT_LE(read.windowAt + read.length, plan.windowSize) << what;
            for (std::uint64_t k = 0; k < read.length; ++k) {
                ASSERT_EQ(filled[read.windowAt + k], '.') << what << ": reads overlap";
                filled[read.windowAt + k] = 'r';
                memory[read.windowAt + k] = byteAt(read.source, read.offset + k);
            }
            // Counts whole reads, so bytes of a gap that is read along with its neighbours use up
            // window space too.
            used += read.length;
        }
        ASSERT_LE(used, window) << what;
        // Pieces are checked only after all reads of their batch, since one piece may share a read
        // with others. An empty piece skips the inner loop, so its windowAt is not looked at.
        for (std::size_t i = first; i < batch.endPiece; ++i) {
            for (std::uint64_t k = 0; k < pieces[i].length; ++k) {
                ASSERT_EQ(filled[plan.windowAt[i] + k], 'r') << what << ": piece " << i;
                ASSERT_EQ(memory[plan.windowAt[i] + k],
                          byteAt(pieces[i].source, pieces[i].offset + k))
                    << what << ": piece " << i << " byte " << k;
            }
        }
        first = batch.endPiece;
    }
    ASSERT_EQ(first, pieces.size()) << what << ": every piece is in a batch";
}

struct PlanCase {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Batch> batches;
};

// In order: the usual window, the large window and the widest gap that is still read through.
const ReadLimits limits{64 * KiB, 256 * KiB, 8 * KiB};

// Pieces of 4 KiB taken in a shuffled order, each several times, all from the first 256 KiB.
std::vector<Piece> reordering() {
    std::vector<Piece> pieces;
    for (std::uint64_t i = 0; i < 512; ++i) {
        // 37 is odd, so 64 steps visit each of the 64 places once (0, 37, 10, 47, ...), and 512
        // steps visit each of them 8 times.
        pieces.push_back({0, (i * 37 % 64) * 4 * KiB, 4 * KiB});
    }
    return pieces;
}

std::vector<Piece> spread() {
    std::vector<Piece> pieces;
    for (std::uint64_t i = 0; i < 40; ++i) {
        pieces.push_back({0, i * 1024 * KiB, 4 * KiB});
    }
    return pieces;
}

// Sixteen pieces of 4 KiB fill the 64 KiB window, so the 40 pieces fall into batches of 16, 16 and
// 8. The last write to endPiece stands, which gives 16, 32 and 40.
std::vector<Batch> spreadBatches() {
    std::vector<Batch> batches(3);
    for (std::uint64_t i = 0; i < 40; ++i) {
        batches[i / 16].reads.push_back({0, i * 1024 * KiB, 4 * KiB});
        batches[i / 16].endPiece = i + 1;
    }
    return batches;
}

// The gap cases sit on the 8 KiB limit: a piece ending at 1 KiB and one starting at 9 KiB become a
// single 10 KiB read, and one byte more keeps them apart. The window case needs a new batch
// because 40 + 30 KiB exceeds 64 KiB. Reads within a batch are compared in order, source 0 before
// source 1 even when the list starts with source 1.
const PlanCase planCases[] = {
    {"Nothing", {}, {}},
    {"OnePiece", {{0, 100, 10}}, {{1, {{0, 100, 10}}}}},
    {"EmptyPiecesAreReadFromNowhere", {{0, 5, 0}, {0, 100, 10}, {1, 7, 0}}, {{3, {{0, 100, 10}}}}},
    {"AdjacentPiecesOneRead", {{0, 0, 10}, {0, 10, 10}, {0, 20, 5}}, {{3, {{0, 0, 25}}}}},
    {"RepeatedPieceReadOnce",
     {{0, 40, 8}, {0, 40, 8}, {0, 40, 8}, {0, 40, 8}},
     {{4, {{0, 40, 8}}}}},
    {"OverlappingPiecesOneRead", {{0, 50, 30}, {0, 10, 50}, {0, 70, 20}}, {{3, {{0, 10, 80}}}}},
    {"OutOfOrderWithinTheGapOneRead",
     {{0, 16 * KiB, KiB}, {0, 0, KiB}, {0, 8 * KiB, KiB}},
     {{3, {{0, 0, 17 * KiB}}}}},
    {"GapJustInsideIsRead", {{0, 0, KiB}, {0, 9 * KiB, KiB}}, {{2, {{0, 0, 10 * KiB}}}}},
    {"GapJustOutsideIsNot",
     {{0, 0, KiB}, {0, 9 * KiB + 1, KiB}},
     {{2, {{0, 0, KiB}, {0, 9 * KiB + 1, KiB}}}}},
    {"PieceBridgesTwoStretches",
     {{0, 0, KiB}, {0, 30 * KiB, KiB}, {0, 8 * KiB, 15 * KiB}},
     {{3, {{0, 0, 31 * KiB}}}}},
    {"SourcesReadApart", {{1, 0, 10}, {0, 0, 10}, {1, 10, 10}}, {{3, {{0, 0, 10}, {1, 0, 20}}}}},
    {"WindowFullStartsANewBatch",
     {{0, 0, 40 * KiB}, {0, 100 * KiB, 30 * KiB}, {0, 200 * KiB, 64 * KiB}},
     {{1, {{0, 0, 40 * KiB}}}, {2, {{0, 100 * KiB, 30 * KiB}}}, {3, {{0, 200 * KiB, 64 * KiB}}}}},
    {"WholeWindowPiecesInOrder",
     {{0, 0, 64 * KiB}, {0, 64 * KiB, 64 * KiB}, {0, 128 * KiB, 64 * KiB}},
     {{1, {{0, 0, 64 * KiB}}}, {2, {{0, 64 * KiB, 64 * KiB}}}, {3, {{0, 128 * KiB, 64 * KiB}}}}},
    {"ReorderingTakesTheLargeWindow", reordering(), {{512, {{0, 0, 256 * KiB}}}}},
    {"SpreadPiecesKeepTheSmallWindow", spread(), spreadBatches()},
};

class ReadPlanCases : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReadPlanCases, GivesTheReads) {
    const PlanCase& planCase = GetParam();
    const std::vector<FileSlice> pieces = slicesOf(planCase.pieces);
    const ReadPlan plan = planReads(pieces, limits);
    EXPECT_EQ(batchesOf(plan), planCase.batches);
    // The large window is the bound here because a plan may choose either size; the test of the
    // spread list holds that list to the small one.
    checkCarriedOut(pieces, plan, limits.largeWindow, planCase.name);
}

// The names become parts of test names, so googletest needs them unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Lists, ReadPlanCases, ::testing::ValuesIn(planCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadPlan, SpreadListUsesNoMoreThanTheSmallWindow) {
    const std::vector<FileSlice> pieces = slicesOf(spread());
    EXPECT_LE(planReads(pieces, limits).windowSize, limits.window);
}

TEST(ReadPlan, RandomListsPutEveryPieceInPlace) {
    // A fixed seed gives the same lists in each run, so a round named in a failure can be
    // repeated.
    std::mt19937 random(34);
    for (int round = 0; round < 300; ++round) {
        std::vector<FileSlice> pieces;
        const int count = static_cast<int>(random() % 60);
        // A short span makes pieces overlap and repeat, a long one scatters them. Only the start
        // of a piece is kept within it.
        const std::uint64_t span = 1 + random() % (512 * KiB);
        for (int p = 0; p < count; ++p) {
            // One piece in four, on average, may be as long as the whole small window; the others
            // stay below 6 KiB, and a length of 0 can occur.
            const std::uint64_t length =
                random() % 4 == 0 ? random() % (64 * KiB + 1) : random() % (6 * KiB);
            const std::uint64_t offset = random() % span;
            pieces.push_back({&sources[random() % 2], offset, length});
        }
        const ReadPlan plan = planReads(pieces, limits);
        checkCarriedOut(pieces, plan, limits.largeWindow, "round " + std::to_string(round));
        if (plan.windowSize > limits.window) {
            // The large window is only taken where it saves half of the reads.
            const ReadLimits small{limits.window, limits.window, limits.mergeGap};
            EXPECT_LE(readCount(plan) * 2, readCount(planReads(pieces, small)))
                << "round " << round;
        }
    }
}

} // namespace
} // namespace byterange

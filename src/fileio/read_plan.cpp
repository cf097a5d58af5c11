// Planning the reads behind a list of pieces. A batch grows piece by piece in the order of the
// output, keeping its stretches sorted by their place in the sources and merged where they
// touch or lie within the merge gap of each other; it ends where the next piece would take its
// stretches past the window.
#include "fileio/read_plan.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>

namespace byterange {

namespace {

struct Place {
    const FileContents* source;
    std::uint64_t offset;
};

struct PlaceOrder {
    bool operator()(const Place& one, const Place& other) const {
        if (one.source != other.source) {
            return std::less<const FileContents*>()(one.source, other.source);
        }
        return one.offset < other.offset;
    }
};

struct Stretch {
    std::uint64_t end;
    std::size_t windowAt;
};

// The stretches of the batch being built, keyed by where they start; no two touch or lie
// within the merge gap of each other.
using Stretches = std::map<Place, Stretch, PlaceOrder>;

// Lays the batch's stretches out in the window in the order of their places, and finds each
// of its pieces in them.
void closeBatch(ReadPlan& plan, Stretches& stretches, std::span<const FileSlice> pieces,
                std::size_t first, std::size_t end) {
    ReadBatch batch;
    batch.endPiece = end;
    batch.reads.reserve(stretches.size());
    std::size_t at = 0;
    for (auto& [place, stretch] : stretches) {
        const auto length = static_cast<std::size_t>(stretch.end - place.offset);
        stretch.windowAt = at;
        batch.reads.push_back({place.source, place.offset, length, at});
        at += length;
    }
    plan.windowSize = std::max(plan.windowSize, at);
    for (std::size_t i = first; i < end; ++i) {
        const FileSlice& piece = pieces[i];
        if (piece.length == 0) {
            continue;
        }
        const auto holding = std::prev(stretches.upper_bound({piece.source, piece.offset}));
        plan.windowAt[i] = holding->second.windowAt +
                           static_cast<std::size_t>(piece.offset - holding->first.offset);
    }
    plan.batches.push_back(std::move(batch));
    stretches.clear();
}

ReadPlan planWithin(std::span<const FileSlice> pieces, std::size_t window, std::uint64_t gap) {
    ReadPlan plan;
    plan.windowAt.assign(pieces.size(), 0);
    Stretches stretches;
    std::uint64_t used = 0; // bytes of the window the batch's stretches take
    std::size_t first = 0;  // the batch's first piece
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const FileSlice& piece = pieces[i];
        if (piece.length == 0) {
            continue;
        }
        // The stretches that the piece touches or comes within the gap of, which it joins.
        std::uint64_t start = piece.offset;
        std::uint64_t end = piece.offset + piece.length;
        auto from = stretches.lower_bound({piece.source, start});
        if (from != stretches.begin()) {
            const auto before = std::prev(from);
            if (before->first.source == piece.source && before->second.end + gap >= start) {
                from = before;
            }
        }
        std::uint64_t joined = 0;
        auto to = from;
        for (; to != stretches.end() && to->first.source == piece.source &&
               to->first.offset <= end + gap;
             ++to) {
            start = std::min(start, to->first.offset);
            end = std::max(end, to->second.end);
            joined += to->second.end - to->first.offset;
        }
        const std::uint64_t grown = used - joined + (end - start);
        if (grown > window && !stretches.empty()) {
            closeBatch(plan, stretches, pieces, first, i);
            first = i;
            stretches.emplace(Place{piece.source, piece.offset},
                              Stretch{piece.offset + piece.length, 0});
            used = piece.length;
            continue;
        }
        stretches.erase(from, to);
        stretches.emplace(Place{piece.source, start}, Stretch{end, 0});
        used = grown;
    }
    if (first < pieces.size()) {
        closeBatch(plan, stretches, pieces, first, pieces.size());
    }
    return plan;
}

std::uint64_t bytesRead(const ReadPlan& plan) {
    std::uint64_t bytes = 0;
    for (const ReadBatch& batch : plan.batches) {
        for (const ReadStretch& read : batch.reads) {
            bytes += read.length;
        }
    }
    return bytes;
}

} // namespace

std::size_t readCount(const ReadPlan& plan) {
    std::size_t count = 0;
    for (const ReadBatch& batch : plan.batches) {
        count += batch.reads.size();
    }
    return count;
}

ReadPlan planReads(std::span<const FileSlice> pieces, const ReadLimits& limits) {
    ReadPlan plan = planWithin(pieces, limits.window, limits.mergeGap);
    if (limits.largeWindow <= limits.window) {
        return plan;
    }
    // A larger window is memory spent; it pays only where the small one makes many small
    // reads because the pieces come back to bytes it no longer holds (a reordering), not where
    // it merely cuts long stretches into window-sized reads.
    const std::size_t reads = readCount(plan);
    const std::uint64_t windowsRead = (bytesRead(plan) + limits.window - 1) / limits.window;
    if (reads <= 2 * windowsRead) {
        return plan;
    }
    ReadPlan large = planWithin(pieces, limits.largeWindow, limits.mergeGap);
    return readCount(large) * 2 <= reads ? large : plan;
}

} // namespace byterange

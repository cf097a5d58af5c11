// Writing a journal: the records of a run's stretches, the checksums of their new bytes piece
// by piece, their old bytes, and the header last, flushed in the order the rules of
// undo_record.h ask, on every platform.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/undo_platform.h"
#include "fileio/undo_record.h"

namespace byterange::journal {

// A stretch a run will write: where it lands and how long it is, and where its new bytes are
// read (which still hold them, since nothing is written before the journal is complete).
struct Stretch {
    std::uint64_t at;
    std::uint64_t length;
    NativeFile source;
    std::uint64_t sourceAt;
    std::string_view sourcePath;
};

// The records of a run that writes `stretches` (none empty, in order) into a file of
// `oldSize` bytes that ends at `newSize`: one per stretch, and one for a tail that is cut off.
std::vector<Record> recordsOf(std::span<const Stretch> stretches, std::uint64_t oldSize,
                              std::uint64_t newSize);

// Writes the complete journal into `journal` (empty, or void) and flushes it, and returns its
// header; `start` has the header's identity, sizes and metadata. The old bytes are read from
// `oldFile`. `chunkSums` receives the checksum of each chunk of the body, for the run's own
// rollback. A journal that fits in one sector goes in one write; a larger one has its body
// flushed before the header is written.
Header writeJournal(NativeFile journal, NativeFile oldFile, std::span<const Stretch> stretches,
                    const Header& start, const std::string& capabilities, std::string_view path,
                    std::string_view journalPath, std::vector<std::uint32_t>& chunkSums);

} // namespace byterange::journal

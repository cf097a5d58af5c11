// Reading a journal's body in order, a chunk at a time, for the judge and the playback: what
// is read is summed for the journal's checksum, or checked chunk by chunk against the sums
// the run that wrote it kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fileio/undo_platform.h"
#include "fileio/undo_record.h"

namespace byterange::journal {

struct BodyReader {
    NativeFile fd;
    std::string_view path;
    std::uint64_t start; // where the body begins: after the header, of either length
    std::uint64_t end;
    std::uint64_t at;
    std::uint32_t sum;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk);
    std::size_t have = 0;
    std::size_t used = 0;
    bool summing = true;
    const std::vector<std::uint32_t>* chunkSums = nullptr;

    BodyReader(NativeFile journalFd, const Header& header, std::string_view shownAs);

    // False when the body ends first.
    bool take(void* out, std::uint64_t length);
    // Passes over `length` bytes, reading only the chunk it ends in: for a reader that does
    // not sum. False when the body ends first or that chunk fails its check.
    bool skip(std::uint64_t length);

    bool atEnd() const { return used == have && at == end; }
    // Where in the journal the next byte taken lies.
    std::uint64_t position() const { return at - have + used; }
};

} // namespace byterange::journal

// Writing a file where it is: for what a new file cannot replace (a device, a pipe, a file with
// several names, a file whose owner or attributes a new file could not keep, a file in a folder
// the run cannot write).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "fileio/file_access.h"
#include "fileio/posix/destination_posix.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/slice_writer_posix.h"

namespace byterange {

// Removes a file this run created through a dangling link, while its name still leads to it.
void removeCreatedTarget(const Destination& destination) noexcept;

// Writes only the bytes that change; space for them is reserved first, so that a full disk
// fails before any byte changes; nothing is truncated before the end; every flush is checked.
void writeInPlace(Destination& destination, std::span<const FileSlice> contents);

// A slice that lands somewhere new in a file written where it is. Bytes that come from the
// file itself are read from it as they are written, in pieces and in the order that reads each
// piece before any write covers it; only where an earlier change would cover them are they
// first set aside in a scratch file (on disk, so that memory stays small whatever moves).
struct Change {
    const FileSlice* slice;
    std::uint64_t at; // where it lands
    // From this very file, and its stretch overlaps where it lands.
    bool movesWithin = false;
    // Where it was set aside, if it was.
    std::shared_ptr<const Descriptor> setAside;
    std::uint64_t setAsideAt = 0;
};

// The slices of `contents` that do not stay where they are in the file at `info` (all of
// them for a file written in order, a pipe or a terminal); `total` receives the new size.
std::vector<Change> changesOf(std::span<const FileSlice> contents, const struct stat& info,
                              bool positional, std::uint64_t& total);

// Reserves the blocks the changes will take, without changing the file's size, so that a
// full disk fails here, before any byte changes.
void reserveSpace(int fd, const struct stat& info, const std::vector<Change>& changes,
                  std::string_view path);

// Writes the changes, and what is gathered for them.
void writeChanges(SliceWriter& writer, const std::vector<Change>& changes);

// A slice of the destination itself that stays where it was: the unchanged part of a patch.
bool staysInPlace(const FileSlice& slice, std::uint64_t at, const struct stat& destination);

} // namespace byterange

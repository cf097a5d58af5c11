// Writing a file where it is: for what a new file cannot replace (a device, a pipe, a file with
// several names, a file whose owner or attributes a new file could not keep, a file in a folder
// the run cannot write).
#pragma once

#include <span>

#include "fileio/destination_posix.h"
#include "fileio/file_access.h"

namespace byterange {

// Writes only the bytes that change; space for them is reserved first, so that a full disk
// fails before any byte changes; nothing is truncated before the end; every flush is checked.
void writeInPlace(Destination& destination, std::span<const FileSlice> contents);

// A slice of the destination itself that stays where it was: the unchanged part of a patch.
bool staysInPlace(const FileSlice& slice, std::uint64_t at, const struct stat& destination);

} // namespace byterange

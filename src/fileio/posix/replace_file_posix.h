// Replacing a file on POSIX: the new contents go to a temporary file in the destination's own
// folder, which takes everything the old file had and is put in its place only if the name
// still leads to the file that was opened and locked.
#pragma once

#include <span>

#include "fileio/posix/destination_posix.h"
#include "fileio/file_access.h"

namespace byterange {

enum class Replaced {
    Done,
    // The new file could not carry the old one's owner or attributes; nothing was changed.
    CannotKeepMetadata,
};

// `fromClone`: start the new file as a clone of the old one (file systems with shared
// extents) and write only what changes.
Replaced replaceFile(Destination& destination, std::span<const FileSlice> contents, bool fromClone);

} // namespace byterange

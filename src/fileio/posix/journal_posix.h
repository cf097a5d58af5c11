// Writing a file in place under a rollback journal: everything the run will overwrite or cut
// off, the old size, mode and capabilities, and checksums of the new bytes are saved in this
// user's state folder, under the file's identity, and flushed before the first
// byte changes. A run that fails rolls back at once; one that is killed or loses power leaves
// the journal for the next run of the same user that opens the file (recovery_posix.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "fileio/file_access.h"
#include "fileio/posix/destination_posix.h"

namespace byterange {

// Writes the slices that change into the destination where it is, under the journal. Raises
// the file failure, with nothing changed, when this user has no state folder to keep it in.
void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents);

// True when this run can keep a journal: its user's state folder exists or can be made.
bool journalAvailable() noexcept;

} // namespace byterange

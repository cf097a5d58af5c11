// Writing a file in place under a rollback journal: everything the run will overwrite or cut
// off, the old size, mode and capabilities, and checksums of the new bytes are saved in this
// user's state folder, under the file's identity, and flushed before the first
// byte changes. A run that fails rolls back at once; one that is killed or loses power leaves
// the journal, which the next run of the same user that opens the file, by any name, applies,
// but only to the state its own run can have left; a journal it cannot apply now fails the
// run, and the file is not read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "fileio/file_access.h"
#include "fileio/posix/destination_posix.h"

namespace byterange {

// Looks for a journal that an interrupted run of this user left for the file open at `fd`
// (a regular file or a block device) and rolls the file back with it. Returns true when the
// file was rolled back; `fd` then holds the file's exclusive lock. A journal that was never
// complete, or whose file changed since its run (every changed sector must hold its old or its
// new bytes as far as it lies below the size, and the size must lie between the old and the
// new one), is made void unused. Raises the file failure, naming the file as half-written and
// the journal, when the journal cannot be applied now: it is damaged (and kept), another
// program holds the file, the file's owner or group changed and set-id bits or capabilities
// would go back, a file whose identity does not last is opened by another name or has another
// owner, another user's run left it pending (the file's mark says so), or this user cannot
// write the file.
bool recoverInterruptedRun(int fd, const struct stat& info, std::string_view path);

// Writes the slices that change into the destination where it is, under the journal. Raises
// the file failure, with nothing changed, when this user has no state folder to keep it in.
void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents);

// True when this run can keep a journal: its user's state folder exists or can be made.
bool journalAvailable() noexcept;

} // namespace byterange

// Patching a file in place under a rollback journal: the old bytes of every stretch that
// changes are saved beside the file and flushed before the first byte changes, so that a run
// that fails, is killed or loses power leaves a file that the next run rolls back.
#pragma once

#include <span>
#include <string_view>
#include <sys/stat.h>

#include "fileio/posix/destination_posix.h"
#include "fileio/file_access.h"

namespace byterange {

// Looks beside the file open at `fd` for what an interrupted run left: a journal, from which
// the file is rolled back, and a temporary, which is removed. Returns true when the file was
// rolled back. Where anything was found, `fd` then holds the file's exclusive lock. A journal
// that was never complete, or that belongs to another file, is removed unused. Raises the
// file failure when a journal is there but the file cannot be rolled back.
bool recoverInterruptedRun(int fd, const struct stat& info, std::string_view path);

// Writes the slices that change into the destination where it is, under the journal.
void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents);

} // namespace byterange

// Recovering on POSIX a run that was stopped: the next run of the same user that opens the
// file, by any name, finishes the replacement or plays back the journal that run left, but
// only onto the state its own run can have left; a journal it cannot apply now fails the run,
// and the file is not read.
#pragma once

#include <string_view>
#include <sys/stat.h>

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

} // namespace byterange

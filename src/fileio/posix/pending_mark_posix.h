// The mark that a journaled run puts on its file on POSIX: an extended attribute naming its
// user, from before the first byte changes until its journal is void. Another user's run,
// which cannot see this user's journal, sees the mark and reads nothing of the file.
#pragma once

#include <optional>
#include <sys/types.h>

namespace byterange {

// Marks the file open at `fd` as written by this user's run. It costs no flush of its own: the
// file's flush makes it durable with the first bytes. Where the file system keeps no such
// attribute there is no mark.
void markPending(int fd);
void unmarkPending(int fd);
// The user whose run left its journal pending for the file, if any.
std::optional<uid_t> pendingRunOf(int fd);

} // namespace byterange

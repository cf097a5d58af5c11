// The mark that a journaled run puts on its file on POSIX: an extended attribute naming its
// user, its token and its journal (fileio/undo_record.h), from before the first byte changes
// until the flush that makes the last one durable. Any run that opens the file, whatever its
// environment, sees the mark and goes to the journal it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fileio/undo_record.h"

namespace byterange {

// Marks the file open at `fd` as written by this user's run, with the journal at
// `journalPath` (absolute). It costs no flush of its own: the run's next flush takes it along,
// and a file whose mark a power loss took still has its journal under its identity. Where the
// file system keeps no such attribute, or the path is too long for one, there is no mark, and
// the journal is found by the file's identity alone. Returns whether the mark was set.
bool markPending(int fd, const std::uint8_t (&token)[16], const std::string& journalPath);
void unmarkPending(int fd);
// The file's mark, if it has one.
std::optional<journal::Mark> pendingMarkOf(int fd);

// A new random token for a journal and its mark.
void newToken(std::uint8_t (&token)[16], std::string_view path);

} // namespace byterange

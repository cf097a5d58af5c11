// The mark that a journaled run puts on its file on POSIX.
#include "fileio/posix/pending_mark_posix.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio/posix/file_failure_posix.h"
#include "fileio/posix/posix_calls.h"

namespace byterange {

using journal::markName;

bool markPending(int fd, const std::uint8_t (&token)[16], const std::string& journalPath) {
    const std::string bytes = journal::markBytes(::geteuid(), token, journalPath);
    // A mark that a later run would not take for one (a path with control characters) would
    // refuse the file for good: none is better.
    if (journal::markOf(bytes).kind != journal::Mark::Current) {
        return false;
    }
    return posixCalls.fsetxattr(fd, markName, bytes.data(), bytes.size(), 0) == 0;
}

void unmarkPending(int fd) {
    ::fremovexattr(fd, markName);
}

std::optional<journal::Mark> pendingMarkOf(int fd) {
    char bytes[sizeof(journal::MarkHead) + journal::markPathLimit + 1];
    const ssize_t got = posixCalls.fgetxattr(fd, markName, bytes, sizeof bytes);
    if (got < 0) {
        // ERANGE: larger than any mark, so no run of byterange wrote it.
        return errno == ERANGE ? std::optional<journal::Mark>(journal::Mark{}) : std::nullopt;
    }
    return journal::markOf(std::string_view(bytes, static_cast<std::size_t>(got)));
}

void newToken(std::uint8_t (&token)[16], std::string_view path) {
    std::size_t got = 0;
    while (got < sizeof token) {
        const ssize_t part = ::getrandom(token + got, sizeof token - got, 0);
        if (part < 0) {
            if (errno == EINTR) {
                continue;
            }
            raiseFileFailure(path, errno);
        }
        got += static_cast<std::size_t>(part);
    }
}

} // namespace byterange

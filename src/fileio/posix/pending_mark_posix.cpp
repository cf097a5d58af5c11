// The mark that a journaled run puts on its file on POSIX.
#include "fileio/posix/pending_mark_posix.h"

#include <cstdint>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"

namespace byterange {

namespace {

constexpr const char* pendingMark = "user.byterange.pending";

} // namespace

void markPending(int fd) {
    const std::uint32_t user = ::geteuid();
    posixCalls.fsetxattr(fd, pendingMark, &user, sizeof user, 0);
}

void unmarkPending(int fd) {
    ::fremovexattr(fd, pendingMark);
}

std::optional<uid_t> pendingRunOf(int fd) {
    std::uint32_t user = 0;
    if (posixCalls.fgetxattr(fd, pendingMark, &user, sizeof user) !=
        static_cast<ssize_t>(sizeof user)) {
        return std::nullopt;
    }
    return static_cast<uid_t>(user);
}

} // namespace byterange

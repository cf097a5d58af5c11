// Carrying a file's metadata across on POSIX. The order matters: a change of owner clears the
// set-id bits and capabilities, and every write into a file clears its capabilities.
#include "fileio/posix/file_metadata_posix.h"

#include <cerrno>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"

namespace byterange {

namespace {

constexpr char capabilityName[] = "security.capability";

// Refusals that mean "this file cannot carry it", not a fault.
bool notPermitted(int error) {
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
}

// The kernel's rule: the effective group, or one of the supplementary groups. glibc's
// group_member looks at the supplementary ones alone, and misses the effective group of a
// process that does not repeat it there (setpriv --clear-groups, a container's --user).
bool inGroup(gid_t group) {
    return ::getegid() == group || ::group_member(group) != 0;
}

} // namespace

ClearedByWriting readClearedByWriting(int fd, const struct stat& info, std::string_view path) {
    ClearedByWriting cleared;
    cleared.mode = info.st_mode & 07777;
    char value[256];
    const ssize_t length = posixCalls.fgetxattr(fd, capabilityName, value, sizeof value);
    if (length > 0) {
        cleared.capabilities.assign(value, static_cast<std::size_t>(length));
    } else if (length < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
        raiseFileFailure(path, errno);
    }
    // An unprivileged write clears the set-user-ID bit, and the set-group-ID bit where the group
    // may execute or the writer is not in the group; only the owner may set them again, the
    // set-group-ID bit only as a member of the group, and capabilities only a privileged run.
    // Where this run could not put them back, writing would change what the file is: it is
    // refused before any byte changes.
    const uid_t self = ::geteuid();
    const bool member = inGroup(info.st_gid);
    const bool userIdCleared = (cleared.mode & S_ISUID) != 0;
    const bool groupIdCleared =
        (cleared.mode & S_ISGID) != 0 && ((cleared.mode & S_IXGRP) != 0 || !member);
    const bool owner = self == info.st_uid;
    if (self != 0 && ((userIdCleared && !owner) || (groupIdCleared && !(owner && member)) ||
                      !cleared.capabilities.empty())) {
        raiseFileFailure(path, EPERM);
    }
    return cleared;
}

bool takeOwnerAndAttributes(int newFd, int oldFd, const struct stat& old,
                            const ClearedByWriting& cleared, std::string_view path) {
    struct stat now {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(newFd, &now); }) != 0) {
        raiseFileFailure(path, errno);
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        retryOnInterrupt([&] { return posixCalls.fchown(newFd, old.st_uid, old.st_gid); }) != 0) {
        if (errno != EPERM) {
            raiseFileFailure(path, errno);
        }
        // Another user's file: a new file would be ours. Our own file in a folder that gives
        // new files its group: the group alone can be kept.
        if (now.st_uid != old.st_uid) {
            return false;
        }
        if (retryOnInterrupt([&] {
                return posixCalls.fchown(newFd, static_cast<uid_t>(-1), old.st_gid);
            }) != 0) {
            if (errno != EPERM) {
                raiseFileFailure(path, errno);
            }
            return false;
        }
    }
    if (retryOnInterrupt([&] { return posixCalls.copyAccessList(oldFd, newFd); }) != 0 ||
        retryOnInterrupt([&] { return posixCalls.copyAttributes(oldFd, newFd); }) != 0) {
        if (!notPermitted(errno)) {
            raiseFileFailure(path, errno);
        }
        return false;
    }
    if (!cleared.capabilities.empty() &&
        posixCalls.fsetxattr(newFd, capabilityName, cleared.capabilities.data(),
                             cleared.capabilities.size(), 0) != 0) {
        if (!notPermitted(errno)) {
            raiseFileFailure(path, errno);
        }
        return false;
    }
    return true;
}

void restoreCapabilities(int fd, const ClearedByWriting& cleared, std::string_view path) {
    if (!cleared.capabilities.empty() &&
        posixCalls.fsetxattr(fd, capabilityName, cleared.capabilities.data(),
                             cleared.capabilities.size(), 0) != 0) {
        raiseFileFailure(path, errno);
    }
}

void restoreClearedByWriting(int fd, const ClearedByWriting& cleared, std::string_view path) {
    restoreCapabilities(fd, cleared, path);
    if ((cleared.mode & 07000) == 0) {
        return;
    }
    struct stat now {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &now); }) != 0) {
        raiseFileFailure(path, errno);
    }
    if ((now.st_mode & 07777) != cleared.mode &&
        retryOnInterrupt([&] { return posixCalls.fchmod(fd, cleared.mode); }) != 0) {
        raiseFileFailure(path, errno);
    }
}

} // namespace byterange

namespace byterange {

void putBackClearedByWriting(int fd, const ClearedByWriting& cleared, std::string_view path) {
    struct stat now {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &now); }) != 0) {
        raiseFileFailure(path, errno);
    }
    ClearedByWriting back = cleared;
    const mode_t mode = now.st_mode & 07777;
    back.mode = (mode | (cleared.mode & 07000)) == cleared.mode ? cleared.mode : 0;
    restoreClearedByWriting(fd, back, path);
}

} // namespace byterange

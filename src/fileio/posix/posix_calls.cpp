// The real system calls behind the POSIX file layer's table. Access control lists and extended
// attributes are copied with libacl and libattr, which know which attributes are permissions,
// which belong to one file system only and which no copy may carry.
#include "fileio/posix/posix_calls.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace byterange {

namespace {

void ignoreMessage(struct error_context*, const char*, ...) {}

// libacl's copy sets the list, or on a file system without lists the permission bits alone.
// Where it falls back to the bits it takes the set-id bits along; those are set only once the
// new file is in place, so they come off again here.
int copyAccessList(int fromFd, int toFd) {
    struct error_context quiet = {ignoreMessage, nullptr, nullptr};
    if (::perm_copy_fd("", fromFd, "", toFd, &quiet) != 0) {
        return -1;
    }
    struct stat copied {};
    if (::fstat(toFd, &copied) != 0) {
        return -1;
    }
    return (copied.st_mode & 07000) == 0 ? 0 : ::fchmod(toFd, copied.st_mode & 0777);
}

// Permissions are copied as an access list, and capabilities only once the new file holds
// its bytes (every write clears them); the rest follows the system's attribute rules.
int attributeToCopy(const char* name, struct error_context*) {
    return std::strcmp(name, "security.capability") != 0 && ::attr_copy_action(name, nullptr) == 0;
}

int copyAttributes(int fromFd, int toFd) {
    struct error_context quiet = {ignoreMessage, nullptr, nullptr};
    return ::attr_copy_fd("", fromFd, "", toFd, attributeToCopy, &quiet);
}

// Built when the program is linked, not when it starts: a table of addresses needs no code at
// start-up, which every run, help included, would pay for.
constexpr PosixCalls realCalls{
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int folderFd, const char* name, int flags, mode_t mode) {
        return ::openat(folderFd, name, flags, mode);
    },
    ::fstat,
    ::fstatat,
    ::stat,
    ::flock,
    ::read,
    ::pread,
    ::write,
    ::pwrite,
    [](int fd, const struct iovec* pieces, int count, off_t offset) {
        return offset < 0 ? ::writev(fd, pieces, count) : ::pwritev(fd, pieces, count, offset);
    },
    [](int fdIn, off_t* offsetIn, int fdOut, off_t* offsetOut, size_t length, unsigned flags) {
        return ::copy_file_range(fdIn, offsetIn, fdOut, offsetOut, length, flags);
    },
    [](int destinationFd, int sourceFd) { return ::ioctl(destinationFd, FICLONE, sourceFd); },
    ::lseek,
    ::fallocate,
    ::fsync,
    ::syncfs,
    ::fdatasync,
    [](int fd, off_t offset, off_t length, unsigned flags) {
        return ::sync_file_range(fd, offset, length, flags);
    },
    ::ftruncate,
    ::fchmod,
    ::fchown,
    copyAccessList,
    copyAttributes,
    ::fgetxattr,
    ::fsetxattr,
    ::linkat,
    [](int fromFolderFd, const char* from, int toFolderFd, const char* to, unsigned flags) {
        return ::renameat2(fromFolderFd, from, toFolderFd, to, flags);
    },
    ::unlinkat,
    ::close,
};

} // namespace

PosixCalls realPosixCalls() {
    return realCalls;
}

constinit PosixCalls posixCalls = realCalls;

} // namespace byterange

// The real system calls behind the POSIX file layer's table.
#include "fileio/posix_calls.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace byterange {

// Fills the table by position, so the entries must keep the order of the members of PosixCalls:
// fsync and close share a type, and swapping them would still compile. open and ioctl are
// variadic, so lambdas give them a fixed signature.
PosixCalls realPosixCalls() {
    return PosixCalls{
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        ::mkostemp,
        ::fstat,
        ::stat,
        ::flock,
        ::pread,
        ::write,
        ::pwrite,
        [](int fdIn, off_t* offsetIn, int fdOut, off_t* offsetOut, size_t length, unsigned flags) {
            return ::copy_file_range(fdIn, offsetIn, fdOut, offsetOut, length, flags);
        },
        [](int destinationFd, int sourceFd) { return ::ioctl(destinationFd, FICLONE, sourceFd); },
        ::fsync,
        ::ftruncate,
        ::fchmod,
        ::fchown,
        ::rename,
        ::unlink,
        ::close,
    };
}

// Filled during static initialization: another file's static initializer may run before it.
PosixCalls posixCalls = realPosixCalls();

} // namespace byterange

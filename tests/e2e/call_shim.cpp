// Preloaded into a run of the program by the end-to-end tests: at the Nth flush (fsync or
// fdatasync), the Nth positioned write (pwrite or pwritev), the Nth truncation (ftruncate), the
// Nth rename (renameat2) or the Nth link (linkat), it kills the run, sends it a signal, fails the
// call, or runs a shell command first, as SHIM_AT_FLUSH=N, SHIM_AT_WRITE=N,
// SHIM_AT_TRUNCATE=N, SHIM_AT_RENAME=N or SHIM_AT_LINK=N, and SHIM_DO=kill|int|term|eio|sh:COMMAND
// say.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Does what SHIM_DO says when `count` reaches the number in the variable `at`; false when the
// call must fail.
bool actAt(const char* at, int count) {
    const char* when = getenv(at);
    const char* what = getenv("SHIM_DO");
    if (when == nullptr || what == nullptr || count != atoi(when)) {
        return true;
    }
    if (strcmp(what, "kill") == 0) {
        kill(getpid(), SIGKILL);
    } else if (strcmp(what, "int") == 0) {
        kill(getpid(), SIGINT);
    } else if (strcmp(what, "term") == 0) {
        kill(getpid(), SIGTERM);
    } else if (strcmp(what, "eio") == 0) {
        errno = EIO;
        return false;
    } else if (strncmp(what, "sh:", 3) == 0) {
        // The shell must not find this library again, nor count its calls.
        unsetenv("LD_PRELOAD");
        if (system(what + 3) != 0) {
            _exit(99);
        }
    }
    return true;
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int writes = 0;
int truncations = 0;
int flushes = 0;
int renames = 0;
int links = 0;

} // namespace

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return actAt("SHIM_AT_FLUSH", ++flushes) ? real(fd) : -1;
}

extern "C" int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return actAt("SHIM_AT_FLUSH", ++flushes) ? real(fd) : -1;
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return actAt("SHIM_AT_WRITE", ++writes) ? real(fd, bytes, count, offset) : -1;
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return actAt("SHIM_AT_WRITE", ++writes) ? real(fd, bytes, count, offset) : -1;
}

extern "C" ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    return actAt("SHIM_AT_WRITE", ++writes) ? real(fd, pieces, count, offset) : -1;
}

extern "C" ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
    static const auto real =
        next<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
    return actAt("SHIM_AT_WRITE", ++writes) ? real(fd, pieces, count, offset) : -1;
}

extern "C" int ftruncate(int fd, off_t length) {
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return actAt("SHIM_AT_TRUNCATE", ++truncations) ? real(fd, length) : -1;
}

extern "C" int ftruncate64(int fd, off64_t length) {
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return actAt("SHIM_AT_TRUNCATE", ++truncations) ? real(fd, length) : -1;
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                         unsigned flags) {
    static const auto real =
        next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return actAt("SHIM_AT_RENAME", ++renames) ? real(fromFolder, from, toFolder, to, flags) : -1;
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return actAt("SHIM_AT_LINK", ++links) ? real(fromFolder, from, toFolder, to, flags) : -1;
}

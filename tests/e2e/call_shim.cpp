// Preloaded into a run of the program by the end-to-end tests: at the Nth flush (fsync) it
// kills the run, sends it a signal, fails the flush, or runs a shell command first, as
// SHIM_AT_FLUSH=N and SHIM_DO=kill|int|term|eio|sh:COMMAND say.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
    static int (*real)(int);
    static int count;
    if (real == nullptr) {
        real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    }
    const char* at = getenv("SHIM_AT_FLUSH");
    const char* what = getenv("SHIM_DO");
    if (at != nullptr && what != nullptr && ++count == atoi(at)) {
        if (strcmp(what, "kill") == 0) {
            kill(getpid(), SIGKILL);
        } else if (strcmp(what, "int") == 0) {
            kill(getpid(), SIGINT);
        } else if (strcmp(what, "term") == 0) {
            kill(getpid(), SIGTERM);
        } else if (strcmp(what, "eio") == 0) {
            errno = EIO;
            return -1;
        } else if (strncmp(what, "sh:", 3) == 0) {
            // The shell must not find this library again, nor count its flushes.
            unsetenv("LD_PRELOAD");
            if (system(what + 3) != 0) {
                _exit(99);
            }
        }
    }
    return real(fd);
}

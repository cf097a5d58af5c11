// Temporary files on POSIX. O_TMPFILE makes a file that has no name until linkat gives it one;
// where a file system cannot do that, the file gets an unguessable hidden name and a signal
// handler removes it if the run is interrupted.
#include "fileio/posix/temporary_file_posix.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <zlib.h>

#include "fileio/posix/posix_calls.h"

namespace byterange {

namespace {

// The one named temporary a run can have at a time, for the signal handler.
int cleanupFolderFd = -1;
char cleanupName[NAME_MAX + 1];
volatile sig_atomic_t cleanupArmed = 0;
constexpr int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Removes the temporary, then ends the run as the signal would have.
void removeTemporaryAndEnd(int signalNumber) {
    if (cleanupArmed != 0) {
        ::unlinkat(cleanupFolderFd, cleanupName, 0);
        cleanupArmed = 0;
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// The handlers stay in place for the rest of the run once set; unarmed, they end the run as
// the signal would have anyway.
void installCleanupHandlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : cleanupSignals) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    for (int signalNumber : cleanupSignals) {
        struct sigaction previous {};
        ::sigaction(signalNumber, &action, &previous);
        if (previous.sa_handler == SIG_IGN) {
            // A signal the caller chose to ignore stays ignored.
            ::sigaction(signalNumber, &previous, nullptr);
        }
    }
}

} // namespace

CleanupSignalsHeld::CleanupSignalsHeld() {
    installCleanupHandlers();
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber : cleanupSignals) {
        sigaddset(&held, signalNumber);
    }
    ::sigprocmask(SIG_BLOCK, &held, &previous);
}

CleanupSignalsHeld::~CleanupSignalsHeld() {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

void armCleanup(int folderFd, const std::string& name) {
    std::memcpy(cleanupName, name.c_str(), name.size() + 1);
    cleanupFolderFd = folderFd;
    cleanupArmed = 1;
}

void disarmCleanup() {
    cleanupArmed = 0;
}

} // namespace

const char* const temporarySuffix = ".byterange-new";

std::string hiddenNameFor(std::string_view name, std::string_view suffix) {
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    std::string hidden(1, '.');
    if (name.size() <= room) {
        hidden.append(name);
    } else {
        char tag[16];
        const auto sum =
            ::crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
        std::snprintf(tag, sizeof tag, "~%08lx", static_cast<unsigned long>(sum));
        hidden.append(name.substr(0, room - std::strlen(tag)));
        hidden.append(tag);
    }
    hidden.append(suffix);
    return hidden;
}

namespace {

// "." + the destination's name (shortened to fit) + "." + six random letters and digits.
std::string hiddenName(std::string_view destinationName) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string name = ".";
    name += destinationName.substr(0, NAME_MAX - 8);
    name += '.';
    for (int i = 0; i < 6; ++i) {
        name += letters[pick(device)];
    }
    return name;
}

// Creates a file under a hidden name, `name`: the fixed one of a locked destination (a file
// already there was left by a killed run and goes), or else a new random one.
int createNamed(int folderFd, std::string_view destinationName, bool locked, mode_t mode,
                std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name =
            locked ? hiddenNameFor(destinationName, temporarySuffix) : hiddenName(destinationName);
        if (locked && attempt > 0) {
            retryOnInterrupt([&] { return posixCalls.unlinkat(folderFd, name.c_str(), 0); });
        }
        const int fd = retryOnInterrupt([&] {
            return posixCalls.openat(folderFd, name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// O_TMPFILE is refused with one of these where the file system cannot make unnamed files.
bool unnamedFilesUnsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

} // namespace

Temporary createTemporary(int folderFd, std::string_view destinationName, bool locked, mode_t mode,
                          std::string_view path) {
    Temporary temporary;
    temporary.folderFd = folderFd;
    temporary.file.fd = retryOnInterrupt(
        [&] { return posixCalls.openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (temporary.file.fd >= 0) {
        return temporary;
    }
    if (!unnamedFilesUnsupported(errno)) {
        raiseFileFailure(path, errno);
    }
    std::string name;
    {
        const CleanupSignalsHeld held;
        temporary.file.fd = createNamed(folderFd, destinationName, locked, mode, name);
        if (temporary.file.fd >= 0) {
            armCleanup(folderFd, name);
        }
    }
    if (temporary.file.fd < 0) {
        raiseFileFailure(path, errno);
    }
    temporary.name = std::move(name);
    return temporary;
}

bool linkTemporaryAs(Temporary& temporary, const char* name, std::string_view path) {
    if (!temporary.name.empty()) {
        // The rename and the handler's forgetting of the name go together: a signal between
        // them would remove the file that just took its place.
        const CleanupSignalsHeld held;
        const char* from = temporary.name.c_str();
        int result = retryOnInterrupt([&] {
            return posixCalls.renameat2(temporary.folderFd, from, temporary.folderFd, name,
                                        RENAME_NOREPLACE);
        });
        if (result != 0 && errno == EINVAL) {
            // No such rename here: a second name, then the first one goes.
            result = retryOnInterrupt([&] {
                return posixCalls.linkat(temporary.folderFd, from, temporary.folderFd, name, 0);
            });
            if (result == 0) {
                retryOnInterrupt([&] { return posixCalls.unlinkat(temporary.folderFd, from, 0); });
            }
        }
        if (result == 0) {
            forgetTemporaryName(temporary);
            return true;
        }
        if (errno == EEXIST) {
            return false;
        }
        raiseFileFailure(path, errno);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(temporary.file.fd);
    int result = retryOnInterrupt([&] {
        return posixCalls.linkat(AT_FDCWD, self.c_str(), temporary.folderFd, name,
                                 AT_SYMLINK_FOLLOW);
    });
    if (result != 0 && errno == ENOENT) {
        // Without /proc, a privileged run can still name the descriptor itself.
        result = retryOnInterrupt([&] {
            return posixCalls.linkat(temporary.file.fd, "", temporary.folderFd, name,
                                     AT_EMPTY_PATH);
        });
    }
    if (result == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    raiseFileFailure(path, errno);
}

bool exchangeWithTemporary(Temporary& temporary, const char* name, std::string_view path) {
    const CleanupSignalsHeld held;
    if (retryOnInterrupt([&] {
            return posixCalls.renameat2(temporary.folderFd, temporary.name.c_str(),
                                        temporary.folderFd, name, RENAME_EXCHANGE);
        }) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        // The temporary's name is ours: it is the destination's name that went away.
        raiseFileFailure(path, changedMeanwhile);
    }
    if (errno != EINVAL && errno != EOPNOTSUPP) {
        raiseFileFailure(path, errno);
    }
    return false;
}

void renameTemporaryOver(Temporary& temporary, const char* name, std::string_view path) {
    const CleanupSignalsHeld held;
    if (retryOnInterrupt([&] {
            return posixCalls.renameat2(temporary.folderFd, temporary.name.c_str(),
                                        temporary.folderFd, name, 0);
        }) != 0) {
        raiseFileFailure(path, errno);
    }
    forgetTemporaryName(temporary);
}

void nameTemporary(Temporary& temporary, std::string_view destinationName, std::string_view path) {
    if (!temporary.name.empty()) {
        return;
    }
    std::string name = hiddenNameFor(destinationName, temporarySuffix);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const CleanupSignalsHeld held;
        if (linkTemporaryAs(temporary, name.c_str(), path)) {
            armCleanup(temporary.folderFd, name);
            temporary.name = std::move(name);
            return;
        }
        // Left by a run that was killed: the destination's lock says no run uses it now.
        retryOnInterrupt([&] { return posixCalls.unlinkat(temporary.folderFd, name.c_str(), 0); });
    }
    raiseFileFailure(path, EEXIST);
}

void forgetTemporaryName(Temporary& temporary) noexcept {
    temporary.name.clear();
    disarmCleanup();
}

void discardTemporary(Temporary& temporary) noexcept {
    if (!temporary.name.empty()) {
        retryOnInterrupt(
            [&] { return posixCalls.unlinkat(temporary.folderFd, temporary.name.c_str(), 0); });
        forgetTemporaryName(temporary);
    }
    temporary.file = Descriptor();
}

int createScratchFile(std::string_view path, std::string& folderUsed) {
    const char* folder = std::getenv("TMPDIR");
    const char* const folders[] = {folder != nullptr && *folder != '\0' ? folder : "/var/tmp",
                                   "/tmp"};
    int error = 0;
    for (const char* candidate : folders) {
        int fd = retryOnInterrupt(
            [&] { return posixCalls.open(candidate, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
        folderUsed = candidate;
        if (fd >= 0) {
            return fd;
        }
        error = errno;
        if (!unnamedFilesUnsupported(error)) {
            continue;
        }
        const int folderFd = retryOnInterrupt(
            [&] { return posixCalls.open(candidate, O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
        if (folderFd < 0) {
            error = errno;
            continue;
        }
        std::string name;
        fd = createNamed(folderFd, "byterange", false, 0600, name);
        error = errno;
        if (fd >= 0) {
            retryOnInterrupt([&] { return posixCalls.unlinkat(folderFd, name.c_str(), 0); });
        }
        posixCalls.close(folderFd);
        if (fd >= 0) {
            return fd;
        }
    }
    // No folder could take it: the last one tried is named, where the fault is.
    raiseFileFailure(folderUsed.empty() ? path : std::string_view(folderUsed), error);
}

} // namespace byterange

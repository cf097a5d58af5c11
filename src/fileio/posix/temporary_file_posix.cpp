// Temporary files on POSIX. O_TMPFILE makes a file that has no name until linkat gives it one;
// where a file system cannot do that, the file gets an unguessable hidden name, which the run
// removes when it fails or a signal ends it.
#include "fileio/posix/temporary_file_posix.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include "fileio/posix/posix_calls.h"

namespace byterange {

namespace {

constexpr char temporarySuffix[] = ".byterange-new";

// "." + the destination's name (shortened to fit) + "." + eight random letters and digits +
// ".byterange-new": never the name of another run's temporary, nor one that anybody can lay
// in its way beforehand.
std::string hiddenName(std::string_view destinationName) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string name = ".";
    name += destinationName.substr(0, NAME_MAX - 10 - (sizeof temporarySuffix - 1));
    name += '.';
    for (int i = 0; i < 8; ++i) {
        name += letters[pick(device)];
    }
    name += temporarySuffix;
    return name;
}

// Creates a file under a new hidden name, `name`. A name that exists belongs to someone else
// and is left alone: another is drawn.
int createNamed(int folderFd, std::string_view destinationName, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = hiddenName(destinationName);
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

Temporary createTemporary(int folderFd, std::string_view destinationName, mode_t mode,
                          std::string_view path) {
    Temporary temporary;
    temporary.folderFd = folderFd;
    temporary.nameFolderFd = folderFd;
    temporary.file.fd = retryOnInterrupt(
        [&] { return posixCalls.openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (temporary.file.fd >= 0) {
        return temporary;
    }
    if (!unnamedFilesUnsupported(errno)) {
        raiseFileFailure(path, errno);
    }
    std::string name;
    temporary.file.fd = createNamed(folderFd, destinationName, mode, name);
    if (temporary.file.fd < 0) {
        raiseFileFailure(path, errno);
    }
    temporary.name = std::move(name);
    return temporary;
}

bool linkTemporaryAs(Temporary& temporary, const char* name, std::string_view path) {
    if (!temporary.name.empty()) {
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
    if (retryOnInterrupt([&] {
            return posixCalls.renameat2(temporary.nameFolderFd, temporary.name.c_str(),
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
    if (retryOnInterrupt([&] {
            return posixCalls.renameat2(temporary.nameFolderFd, temporary.name.c_str(),
                                        temporary.folderFd, name, 0);
        }) != 0) {
        raiseFileFailure(path, errno);
    }
    forgetTemporaryName(temporary);
}

void nameTemporary(Temporary& temporary, const std::string& hidden, std::string_view path) {
    if (!temporary.name.empty()) {
        return;
    }
    if (!linkTemporaryAs(temporary, hidden.c_str(), path)) {
        // Someone else's entry, under a name drawn at random: it stays.
        raiseFileFailure(path, EEXIST);
    }
    temporary.name = hidden;
}

std::string hiddenNameFor(std::string_view destinationName) {
    return hiddenName(destinationName);
}

namespace {

constexpr char swapPrefix[] = ".swap.";

// Links the unnamed file open at `fd` as `name` in the folder `folderFd`.
int linkDescriptor(int fd, int folderFd, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int result = retryOnInterrupt([&] {
        return posixCalls.linkat(AT_FDCWD, self.c_str(), folderFd, name, AT_SYMLINK_FOLLOW);
    });
    if (result != 0 && errno == ENOENT) {
        result = retryOnInterrupt(
            [&] { return posixCalls.linkat(fd, "", folderFd, name, AT_EMPTY_PATH); });
    }
    return result;
}

} // namespace

bool parkTemporary(Temporary& temporary, int stateFd, std::string_view path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = hiddenName("swap");
        if (linkDescriptor(temporary.file.fd, stateFd, name.c_str()) == 0) {
            temporary.name = std::move(name);
            temporary.nameFolderFd = stateFd;
            return true;
        }
        // Another file system, or no way to name a descriptor: the other way serves.
        if (errno == EXDEV || errno == ENOENT || errno == EPERM || errno == EACCES ||
            errno == EOPNOTSUPP) {
            return false;
        }
        if (errno != EEXIST) {
            raiseFileFailure(path, errno);
        }
    }
    return false;
}

bool isSwapName(std::string_view name) noexcept {
    return name.starts_with(swapPrefix) && name.ends_with(std::string_view(temporarySuffix));
}

void removeAbandonedSwap(int stateFd, const std::string& name) noexcept {
    // A run that still holds it (the new file's lock, or the old file's) is going on.
    Descriptor file(retryOnInterrupt([&] {
        return posixCalls.openat(stateFd, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    }));
    if (file.fd < 0) {
        file = Descriptor(retryOnInterrupt([&] {
            return posixCalls.openat(stateFd, name.c_str(),
                                     O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        }));
    }
    struct stat held {};
    struct stat named {};
    if (file.fd >= 0 &&
        retryOnInterrupt([&] { return posixCalls.flock(file.fd, LOCK_EX | LOCK_NB); }) == 0 &&
        posixCalls.fstat(file.fd, &held) == 0 && S_ISREG(held.st_mode) &&
        posixCalls.fstatat(stateFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(held, named)) {
        retryOnInterrupt([&] { return posixCalls.unlinkat(stateFd, name.c_str(), 0); });
    }
}

void forgetTemporaryName(Temporary& temporary) noexcept {
    temporary.name.clear();
}

void discardTemporary(Temporary& temporary) noexcept {
    if (!temporary.name.empty()) {
        retryOnInterrupt(
            [&] { return posixCalls.unlinkat(temporary.nameFolderFd, temporary.name.c_str(), 0); });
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
        fd = createNamed(folderFd, "byterange", 0600, name);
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

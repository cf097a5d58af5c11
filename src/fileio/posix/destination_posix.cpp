// Opening and locating the destination of a write on POSIX.
#include "fileio/posix/destination_posix.h"

#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"

namespace byterange {

namespace {

// Splits a path into its folder ("." for none) and its last name.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.assign(1, '.');
        name.assign(path);
    } else {
        folder.assign(path, 0, slash == 0 ? 1 : slash);
        name.assign(path, slash + 1);
    }
}

// Opens the folder of `path` and tells whether its last name leads to the file at `info`.
// Failures name the file as the user typed it, `shownAs`.
bool openFolderHolding(const std::string& path, const struct stat& info, FileLocation& location,
                       std::string_view shownAs) {
    std::string folder;
    splitPath(path, folder, location.name);
    if (location.name.empty() || location.name == "." || location.name == "..") {
        return false;
    }
    location.folder = Descriptor(retryOnInterrupt(
        [&] { return posixCalls.open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0); }));
    if (location.folder.fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            raiseFileFailure(shownAs, errno);
        }
        return false;
    }
    struct stat named {};
    if (retryOnInterrupt([&] {
            return posixCalls.fstatat(location.folder.fd, location.name.c_str(), &named,
                                      AT_SYMLINK_NOFOLLOW);
        }) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            raiseFileFailure(shownAs, errno);
        }
        return false;
    }
    return sameFile(named, info);
}

// What the kernel says the descriptor's path is; empty when it cannot say.
std::string kernelPathOf(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink(self.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size() || path[0] != '/') {
        return "";
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

} // namespace

Located locateFile(int fd, const struct stat& info, const std::string& osPath,
                   FileLocation& location) {
    if (openFolderHolding(osPath, info, location, osPath)) {
        return Located::Found;
    }
    struct stat named {};
    const bool isLink = ::lstat(osPath.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
    if (!isLink) {
        location = FileLocation();
        return Located::Moved;
    }
    const std::string target = kernelPathOf(fd);
    if (target.empty()) {
        location = FileLocation();
        return Located::Unknown;
    }
    if (openFolderHolding(target, info, location, osPath)) {
        return Located::Found;
    }
    location = FileLocation();
    return Located::Moved;
}

Destination openDestination(std::string_view path) {
    Destination destination;
    destination.path = path;
    const std::string osPath(path);
    auto openAs = [&](int flags) {
        return retryOnInterrupt(
            [&] { return posixCalls.open(osPath.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0666); });
    };
    int fd = openAs(O_WRONLY | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO) {
        // A FIFO that nobody reads yet: wait for a reader, as a plain write would.
        fd = openAs(O_WRONLY);
    } else if (fd < 0 && errno == ETXTBSY) {
        // A program that is running cannot be written, but a new file can take its place.
        fd = openAs(O_RDONLY | O_NONBLOCK);
        destination.readOnly = true;
    } else if (fd < 0 && errno == ENOENT) {
        // A file this run read under this name is gone: it must not come back as a new file.
        for (const OpenFile* file : openFiles()) {
            if (file->path == path) {
                raiseFileFailure(path, changedMeanwhile);
            }
        }
        struct stat named {};
        if (::lstat(osPath.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) {
            // A new file: it is made in the path's folder.
            std::string folder;
            splitPath(osPath, folder, destination.location.name);
            destination.location.folder = Descriptor(retryOnInterrupt([&] {
                return posixCalls.open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            }));
            if (destination.location.folder.fd < 0) {
                raiseFileFailure(path, errno);
            }
            return destination;
        }
        // A symbolic link to nothing: the kernel creates its target, with the link's checks.
        fd = openAs(O_WRONLY | O_NONBLOCK | O_CREAT);
        destination.createdThroughLink = fd >= 0;
    }
    if (fd < 0) {
        raiseFileFailure(path, errno);
    }
    destination.file = Descriptor(fd);
    destination.exists = true;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &destination.info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    return destination;
}

void lockDestination(Destination& destination) {
    if (!destination.exists) {
        return;
    }
    const std::string_view path = destination.path;
    const std::string osPath(path);
    const int fd = destination.file.fd;
    const bool regular = S_ISREG(destination.info.st_mode);
    lockForWriting(fd, destination.info, path);
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &destination.info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    // The file must be the one this run read, under this name or any other, and unchanged.
    for (const OpenFile* file : openFiles()) {
        const bool sameName = file->path == path;
        const bool same = sameFile(*file, destination.info);
        if ((sameName && !same) || (same && !sameChangeTime(destination.info, file->changed))) {
            raiseFileFailure(path, changedMeanwhile);
        }
    }
    // Looked up now that the file is locked: a name that moved is a change.
    if (regular &&
        locateFile(fd, destination.info, osPath, destination.location) == Located::Moved) {
        raiseFileFailure(path, changedMeanwhile);
    }
}

void requireUnchanged(const Destination& destination) {
    struct stat named {};
    if (retryOnInterrupt([&] {
            return posixCalls.fstatat(destination.location.folder.fd,
                                      destination.location.name.c_str(), &named,
                                      AT_SYMLINK_NOFOLLOW);
        }) != 0) {
        if (errno != ENOENT) {
            raiseFileFailure(destination.path, errno);
        }
        raiseFileFailure(destination.path, changedMeanwhile);
    }
    struct stat now {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(destination.file.fd, &now); }) != 0) {
        raiseFileFailure(destination.path, errno);
    }
    // The name leads to the file that was opened, and nothing changed that file since.
    if (!sameFile(named, destination.info) || !sameFile(now, destination.info) ||
        !sameChangeTime(now, destination.info.st_ctim)) {
        raiseFileFailure(destination.path, changedMeanwhile);
    }
}

} // namespace byterange

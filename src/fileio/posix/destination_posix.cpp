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

// Opens the folder `folder` (relative to `base`, or absolute) as a path handle, which needs
// search permission only. Failures name the file as the user typed it, `shownAs`; a folder
// that is missing is no failure here but an answer: nothing found.
bool openFolder(int base, const std::string& folder, FileLocation& location,
                std::string_view shownAs) {
    location.folder = Descriptor(retryOnInterrupt([&] {
        return posixCalls.openat(base, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    }));
    if (location.folder.fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            raiseFileFailure(shownAs, errno);
        }
        return false;
    }
    return true;
}

// The kernel's own bound on the links one lookup follows.
constexpr int linkHopLimit = 40;

// Finds the folder that holds the file at `info`, starting from `path`: the path's own folder,
// or, for a symbolic link, the folder at the end of its chain of links, each link read from the
// folder that holds it (no /proc needed). The file found must be the one that is open.
bool findFolderHolding(const std::string& path, const struct stat& info, FileLocation& location,
                       std::string_view shownAs) {
    std::string folder;
    splitPath(path, folder, location.name);
    if (!openFolder(AT_FDCWD, folder, location, shownAs)) {
        return false;
    }
    for (int hop = 0;; ++hop) {
        if (location.name.empty() || location.name == "." || location.name == "..") {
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
        if (sameFile(named, info)) {
            location.folderPath = folder;
            return true;
        }
        if (!S_ISLNK(named.st_mode) || hop == linkHopLimit) {
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = retryOnInterrupt([&] {
            return ::readlinkat(location.folder.fd, location.name.c_str(), target.data(),
                                target.size());
        });
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            return false;
        }
        target.resize(static_cast<std::size_t>(length));
        // A relative target is read from the folder that holds the link.
        const bool absolute = target[0] == '/';
        const Descriptor linkFolder = std::move(location.folder);
        std::string next;
        splitPath(target, next, location.name);
        if (!openFolder(absolute ? AT_FDCWD : linkFolder.fd, next, location, shownAs)) {
            return false;
        }
        folder = absolute ? next : folder + "/" + next;
    }
}

} // namespace

Located locateFile(const struct stat& info, const std::string& osPath, FileLocation& location) {
    if (findFolderHolding(osPath, info, location, osPath)) {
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
        // A FIFO that nobody reads yet: wait for a reader, as a plain write would, and end
        // at once on a signal, with nothing to undo.
        const NothingToUndo nothing;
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
            FileLocation& location = destination.location;
            splitPath(osPath, location.folderPath, location.name);
            location.folder = Descriptor(retryOnInterrupt([&] {
                return posixCalls.open(location.folderPath.c_str(),
                                       O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            }));
            if (location.folder.fd < 0) {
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
    if (regular) {
        // Watched since this run read it, or from now on: before the change time is taken.
        for (const OpenFile* file : openFiles()) {
            if (sameFile(*file, destination.info) && file->watch.wd >= 0) {
                destination.watch = file->watch;
            }
        }
        if (destination.watch.wd < 0) {
            destination.watch = watchFile(fd, destination.info, osPath);
        }
    }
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
    if (regular && locateFile(destination.info, osPath, destination.location) == Located::Moved) {
        raiseFileFailure(path, changedMeanwhile);
    }
    // Where the file needs no watch (its times tell every change), its name needs none either.
    if (regular && destination.watch.wd >= 0) {
        destination.nameWatch =
            watchName(destination.location.folder.fd, destination.location.folderPath,
                      destination.location.name);
    }
}

bool pathLeadsTo(const Destination& destination, const struct stat& info) {
    const std::string osPath(destination.path);
    struct stat found {};
    if (retryOnInterrupt([&] { return posixCalls.stat(osPath.c_str(), &found); }) != 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            raiseFileFailure(destination.path, errno);
        }
        return false;
    }
    return sameFile(found, info);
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
    // The name leads to the file that was opened, and nothing changed that file since. The
    // path as typed must lead there too: a folder on the way that was moved and replaced
    // (by another folder or a link) would have this run write where nobody looks.
    if (!sameFile(named, destination.info) || !sameFile(now, destination.info) ||
        !sameChangeTime(now, destination.info.st_ctim) || changedSince(destination.watch) ||
        changedSince(destination.nameWatch) || !pathLeadsTo(destination, now)) {
        raiseFileFailure(destination.path, changedMeanwhile);
    }
}

bool folderStillOnPath(const Destination& destination) {
    const FileLocation& location = destination.location;
    struct stat held {};
    struct stat found {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(location.folder.fd, &held); }) != 0) {
        raiseFileFailure(destination.path, errno);
    }
    if (retryOnInterrupt([&] { return posixCalls.stat(location.folderPath.c_str(), &found); }) !=
        0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            raiseFileFailure(destination.path, errno);
        }
        return false;
    }
    return sameFile(held, found);
}

void requireFolderUnchanged(const Destination& destination) {
    if (!folderStillOnPath(destination)) {
        raiseFileFailure(destination.path, changedMeanwhile);
    }
}

void requireSourcesUnchanged(std::span<const FileSlice> contents, const struct stat& destination) {
    const OpenFile* checked = nullptr;
    for (const FileSlice& slice : contents) {
        const OpenFile& file = *slice.source->file;
        // The destination is checked as a destination; a copy of a source without a size is
        // this run's own, and the source behind it was read once.
        if (&file == checked || sameFile(file, destination) || file.bytesFd != file.fd ||
            !file.checked) {
            continue;
        }
        checked = &file;
        struct stat now {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(file.fd, &now); }) != 0) {
            raiseFileFailure(slice.source->path, errno);
        }
        if (!sameChangeTime(now, file.changed) || now.st_size != file.size ||
            now.st_mtim.tv_sec != file.modified.tv_sec ||
            now.st_mtim.tv_nsec != file.modified.tv_nsec || changedSince(file.watch)) {
            raiseFileFailure(slice.source->path, changedMeanwhile);
        }
    }
}

} // namespace byterange

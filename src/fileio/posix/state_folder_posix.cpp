// Finding and making the per-user state folder on POSIX: $XDG_STATE_HOME/byterange, else
// ~/.local/state/byterange (the home folder from $HOME, else from the user database), and for a
// user whose home cannot hold it (none, or not writable) /var/tmp/byterange-UID, which like the
// home survives a restart.
#include "fileio/posix/state_folder_posix.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"

namespace byterange {

namespace {

// The folder that holds the state of every program of this user, or "" when none is known.
std::string stateHome() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return state;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state";
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char text[4096];
    if (::getpwuid_r(::geteuid(), &entry, text, sizeof text, &found) == 0 && found != nullptr &&
        entry.pw_dir != nullptr && entry.pw_dir[0] == '/') {
        return std::string(entry.pw_dir) + "/.local/state";
    }
    return "";
}

std::string primaryPath() {
    const std::string home = stateHome();
    return home.empty() ? "" : home + "/byterange";
}

std::string fallbackPath() {
    return "/var/tmp/byterange-" + std::to_string(::geteuid());
}

// What openSafe says of a folder that someone else owns or may write.
constexpr int unsafe = -1;

// Opens the folder itself, never a link in its place. 0 when it is there and only this user
// may write it; otherwise `unsafe` or the system's reason (ENOENT when it is missing).
int openSafe(const std::string& path, StateFolder& folder) {
    folder.path = path;
    folder.fd = Descriptor(retryOnInterrupt([&] {
        return posixCalls.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }));
    if (folder.fd.fd < 0) {
        return errno;
    }
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(folder.fd.fd, &info); }) != 0) {
        return errno;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        folder.fd = Descriptor();
        return unsafe;
    }
    return 0;
}

// Makes every missing folder of `path`, each for this user alone.
int makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
        if (slash == std::string::npos) {
            return 0;
        }
    }
}

[[noreturn]] void refuse(const std::string& path, int error) {
    if (error == unsafe) {
        raiseFileFailure(path, "state folder that other users may write or own; no journal "
                               "is kept there");
    }
    raiseFileFailure(path, error);
}

} // namespace

std::vector<StateFolder> stateFoldersToSearch() {
    std::vector<StateFolder> folders;
    for (const std::string& path : {primaryPath(), fallbackPath()}) {
        StateFolder folder;
        if (!path.empty() && openSafe(path, folder) == 0) {
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

StateFolder stateFolderForWriting() {
    StateFolder folder;
    const std::string primary = primaryPath();
    if (!primary.empty()) {
        int error = openSafe(primary, folder);
        if (error == ENOENT) {
            error = makeFolders(primary);
            if (error == 0) {
                error = openSafe(primary, folder);
            }
        }
        if (error == 0) {
            return folder;
        }
        // A home that is missing or read-only cannot hold it; anything else is a fault that
        // another place would only hide.
        if (error != ENOENT && error != EACCES && error != EROFS && error != ENOTDIR) {
            refuse(primary, error);
        }
    }
    const std::string fallback = fallbackPath();
    int error = openSafe(fallback, folder);
    if (error == ENOENT) {
        error = makeFolders(fallback);
        if (error == 0) {
            error = openSafe(fallback, folder);
        }
    }
    if (error != 0) {
        refuse(fallback, error);
    }
    return folder;
}

Descriptor openStateEntry(const StateFolder& folder, const std::string& name, int flags) {
    Descriptor entry(retryOnInterrupt([&] {
        return posixCalls.openat(folder.fd.fd, name.c_str(),
                                 flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    }));
    if (entry.fd < 0 && errno != ENOENT) {
        raiseFileFailure(folder.path + "/" + name, errno);
    }
    return entry;
}

} // namespace byterange

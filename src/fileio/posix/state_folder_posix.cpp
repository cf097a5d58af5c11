// Finding and making the per-user state folder on POSIX: $XDG_STATE_HOME/byterange, else
// ~/.local/state/byterange, and for a user whose home cannot hold it (none, read-only, not the
// user's) a folder of the user's in /var/tmp, which like the home survives a restart.
#include "fileio/posix/state_folder_posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"

namespace byterange {

namespace {

// The home folder of this run's user: root's from the user database alone, since `sudo -E`
// and `su -m` leave another user's HOME in place; anyone else's from HOME, else from there.
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (::geteuid() != 0 && home != nullptr && home[0] == '/') {
        return home;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char text[4096];
    if (::getpwuid_r(::geteuid(), &entry, text, sizeof text, &found) == 0 && found != nullptr &&
        entry.pw_dir != nullptr && entry.pw_dir[0] == '/') {
        return entry.pw_dir;
    }
    return "";
}

// The folder that holds the state of every program of this user, or "" when none is known.
std::string stateHome() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return state;
    }
    const std::string home = homeFolder();
    return home.empty() ? "" : home + "/.local/state";
}

std::string primaryPath() {
    const std::string home = stateHome();
    return home.empty() ? "" : home + "/byterange";
}

// The fallback lives in /var/tmp, which like a home survives a restart. Anyone may make a
// name there first, so the folder is `byterange-UID`, or where someone else took that name,
// `byterange-UID-` and a random part; every run looks for all of this user's.
constexpr const char* sharedFolder = "/var/tmp";

std::string fallbackPrefix() {
    return "byterange-" + std::to_string(::geteuid());
}

// What openSafe says of a folder that someone else owns or may write.
constexpr int unsafe = -1;

// Opens the folder itself, never a link in its place. 0 when it is there and only this user
// may write it; otherwise `unsafe` or the system's reason (ENOENT when it is missing, EROFS
// when it cannot be written).
int openSafe(const std::string& path, StateFolder& folder, struct stat& info) {
    folder.path = path;
    folder.fd = Descriptor(retryOnInterrupt([&] {
        return posixCalls.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }));
    if (folder.fd.fd < 0) {
        return errno;
    }
    if (retryOnInterrupt([&] { return posixCalls.fstat(folder.fd.fd, &info); }) != 0) {
        return errno;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        folder.fd = Descriptor();
        return unsafe;
    }
    return 0;
}

int openSafe(const std::string& path, StateFolder& folder) {
    struct stat info {};
    return openSafe(path, folder, info);
}

// 0 when a journal can be made in the folder open at `fd`; else why not.
int writable(int fd) {
    struct statvfs system {};
    if (::fstatvfs(fd, &system) == 0 && (system.f_flag & ST_RDONLY) != 0) {
        return EROFS;
    }
    return ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Flushes the folder `path`, so that the names made in it last. 0, or why not.
int flushFolder(const std::string& path) {
    const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0 || retryOnInterrupt([&] { return posixCalls.fsync(folder.fd); }) != 0) {
        return errno;
    }
    return 0;
}

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder `path` for this user alone, flushed with its parent, in a parent that this
// user owns (never in someone else's home). 0, EEXIST, or the reason it cannot be made.
int makeFolder(const std::string& path, bool anyParent = false) {
    const std::string parent = parentOf(path);
    struct stat parentInfo {};
    if (::lstat(parent.c_str(), &parentInfo) != 0) {
        return errno;
    }
    if (!S_ISDIR(parentInfo.st_mode)) {
        return ENOTDIR;
    }
    if (!anyParent && parentInfo.st_uid != ::geteuid()) {
        return EACCES;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        return errno;
    }
    const int error = flushFolder(path);
    return error != 0 ? error : flushFolder(parent);
}

// Makes every missing folder of `path` below the first one that is there.
int makeFolders(const std::string& path) {
    std::vector<std::string> missing;
    for (std::string part = path; part.size() > 1; part = parentOf(part)) {
        struct stat info {};
        if (::lstat(part.c_str(), &info) == 0) {
            break;
        }
        if (errno != ENOENT) {
            return errno;
        }
        missing.push_back(part);
    }
    for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
        const int error = makeFolder(*part);
        if (error != 0 && error != EEXIST) {
            return error;
        }
    }
    return 0;
}

// This user's fallback folders in /var/tmp, in the order they are used.
std::vector<std::string> fallbackPaths() {
    std::vector<std::string> paths;
    const std::string prefix = fallbackPrefix();
    DIR* listing = ::opendir(sharedFolder);
    if (listing == nullptr) {
        return paths;
    }
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == prefix || (name.starts_with(prefix) && name.size() > prefix.size() &&
                               name[prefix.size()] == '-')) {
            paths.push_back(std::string(sharedFolder) + "/" + std::string(name));
        }
    }
    ::closedir(listing);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string randomPart() {
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(bytes, &now, sizeof bytes);
    }
    char text[2 * sizeof bytes + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    }
    return text;
}

std::string ownerOf(const struct stat& info) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char text[4096];
    if (::getpwuid_r(info.st_uid, &entry, text, sizeof text, &found) == 0 && found != nullptr) {
        return entry.pw_name;
    }
    return "user " + std::to_string(info.st_uid);
}

} // namespace

std::vector<StateFolder> stateFoldersToSearch() {
    std::vector<StateFolder> folders;
    std::vector<std::string> paths = fallbackPaths();
    paths.insert(paths.begin(), primaryPath());
    for (const std::string& path : paths) {
        StateFolder folder;
        if (!path.empty() && openSafe(path, folder) == 0) {
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

StateFolder stateFolderForWriting() {
    StateFolder folder;
    // Why each place tried could not be used, for the report where none can.
    std::string refused;
    auto refuse = [&](const std::string& why) { refused += (refused.empty() ? "" : "; ") + why; };
    auto usable = [&](const std::string& path) {
        struct stat info {};
        int error = openSafe(path, folder, info);
        if (error == 0) {
            error = writable(folder.fd.fd);
        }
        if (error == unsafe) {
            refuse(path + ": owned by " + ownerOf(info) +
                   (info.st_uid == ::geteuid() ? ", and others may write it" : ""));
        } else if (error != 0 && error != ENOENT) {
            refuse(path + ": " + std::strerror(error));
        }
        return error;
    };
    const std::string primary = primaryPath();
    if (!primary.empty()) {
        int error = usable(primary);
        if (error == ENOENT) {
            error = makeFolders(primary);
            if (error == 0) {
                error = usable(primary);
            } else {
                refuse(primary + ": " + std::strerror(error));
            }
        }
        if (error == 0) {
            return folder;
        }
        // A home that is missing, read-only or someone else's cannot hold it; anything else
        // is a fault that another place would only hide.
        if (error != unsafe && error != ENOENT && error != EACCES && error != EPERM &&
            error != EROFS && error != ENOTDIR && error != ELOOP) {
            raiseFileFailure(primary, error);
        }
    }
    for (const std::string& path : fallbackPaths()) {
        if (usable(path) == 0) {
            return folder;
        }
    }
    const std::string first = std::string(sharedFolder) + "/" + fallbackPrefix();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = attempt == 0 ? first : first + "-" + randomPart();
        const int error = makeFolder(path, true);
        if (error == EEXIST) {
            continue; // someone else's, or one found above and refused
        }
        if (error != 0) {
            refuse(path + ": " + std::strerror(error));
            break;
        }
        if (usable(path) == 0) {
            return folder;
        }
    }
    raiseFileFailure(
        first,
        ("no state folder can keep a journal (" + refused + "); nothing was written").c_str());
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

StateEntry openToChange(int folder, const char* name) {
    auto open = [&](int flags) {
        return Descriptor(retryOnInterrupt([&] {
            return posixCalls.openat(folder, name,
                                     flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        }));
    };
    StateEntry entry;
    entry.file = open(O_RDWR);
    if (entry.file.fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        entry.unwritable = errno;
        entry.file = open(O_RDONLY);
    }
    return entry;
}

StateEntry openStateEntryToChange(const StateFolder& folder, const std::string& name) {
    StateEntry entry = openToChange(folder.fd.fd, name.c_str());
    if (entry.file.fd < 0 && errno != ENOENT) {
        raiseFileFailure(folder.path + "/" + name, errno);
    }
    return entry;
}

} // namespace byterange

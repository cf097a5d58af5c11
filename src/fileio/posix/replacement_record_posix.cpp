// The replacement record on POSIX: one small file with one name in the state folder (the old
// file's identity), found by listing the folder and matched by either file's identity: two
// names could reach the disk one without the other and leave a record nobody finds. It holds the
// folder's path and identity, the hidden name, both files' identities, the new file's mode and a
// CRC-32 of it all.
#include "fileio/posix/replacement_record_posix.h"

#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "fileio/posix/file_identity_posix.h"
#include "fileio/posix/journal_pruning_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/temporary_file_posix.h"
#include "fileio/undo_record.h"

namespace byterange {

namespace {

using journal::replacementSuffix;
using Body = journal::Replacement;
static_assert(sizeof Body::folder == PATH_MAX && sizeof Body::hidden == NAME_MAX + 1);

// The folder's path, as the kernel knows it; empty where it cannot say.
std::string pathOf(int folderFd) {
    const std::string self = "/proc/self/fd/" + std::to_string(folderFd);
    char path[PATH_MAX];
    const ssize_t length = ::readlink(self.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path || path[0] != '/') {
        return "";
    }
    return std::string(path, static_cast<std::size_t>(length));
}

bool copyText(char* to, std::size_t room, const std::string& text) {
    if (text.size() >= room) {
        return false;
    }
    std::memcpy(to, text.c_str(), text.size() + 1);
    return true;
}

void removeNames(const StateFolder& state, const char (&names)[2][128]) {
    for (const char* name : names) {
        if (name[0] != '\0') {
            retryOnInterrupt([&] { return posixCalls.unlinkat(state.fd.fd, name, 0); });
        }
    }
}

} // namespace

ReplacementRecord recordReplacement(int folderFd, const std::string& hidden, int oldFd,
                                    const struct stat& old, int newFd, mode_t mode) {
    ReplacementRecord record;
    struct stat folderInfo {};
    struct stat made {};
    const std::string folder = pathOf(folderFd);
    auto body = std::make_unique<Body>();
    std::memset(body.get(), 0, sizeof(Body));
    if (folder.empty() || posixCalls.fstat(folderFd, &folderInfo) != 0 ||
        posixCalls.fstat(newFd, &made) != 0 ||
        !copyText(body->folder, sizeof body->folder, folder) ||
        !copyText(body->hidden, sizeof body->hidden, hidden)) {
        return record;
    }
    try {
        record.state = stateFolderForWriting();
    } catch (...) {
        return record; // no state folder: no record, as where nothing can be named again
    }
    std::memcpy(body->magic, journal::replacementMagic, sizeof body->magic);
    body->folderDevice = folderInfo.st_dev;
    body->folderInode = folderInfo.st_ino;
    body->oldDevice = old.st_dev;
    body->oldInode = old.st_ino;
    body->newDevice = made.st_dev;
    body->newInode = made.st_ino;
    body->mode = mode;
    record.names[0] = identityName(oldFd, old) + replacementSuffix;
    std::memcpy(body->names[0], record.names[0].c_str(), record.names[0].size() + 1);
    body->checksum = journal::replacementChecksumOf(*body);
    const int stateFd = record.state.fd.fd;
    record.file = Descriptor(retryOnInterrupt([&] {
        return posixCalls.openat(stateFd, record.names[0].c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (record.file.fd < 0) {
        record.state = StateFolder();
        return record;
    }
    // Held by this run: a run that finds the record while this one goes on leaves it alone.
    bool complete =
        retryOnInterrupt([&] { return posixCalls.flock(record.file.fd, LOCK_EX); }) == 0;
    try {
        pwriteExactly(record.file.fd, body.get(), sizeof(Body), 0, record.names[0]);
    } catch (...) {
        complete = false;
    }
    complete = complete &&
               retryOnInterrupt([&] { return posixCalls.fsync(record.file.fd); }) == 0 &&
               retryOnInterrupt([&] { return posixCalls.fsync(stateFd); }) == 0;
    if (!complete) {
        dropReplacementRecord(record);
    }
    return record;
}

void dropReplacementRecord(ReplacementRecord& record) noexcept {
    if (record.state.fd.fd < 0) {
        return;
    }
    for (const std::string& name : record.names) {
        if (!name.empty()) {
            retryOnInterrupt(
                [&] { return posixCalls.unlinkat(record.state.fd.fd, name.c_str(), 0); });
        }
    }
    record.file = Descriptor();
    record.state = StateFolder();
}

namespace {

void finishRecord(int fd, const struct stat& info, const std::string& name,
                  const StateFolder& folder, std::string_view path) {
    Descriptor file = openStateEntry(folder, name, O_RDONLY);
    if (file.fd < 0) {
        return;
    }
    // Its run is still going: it removes the record itself.
    if (retryOnInterrupt([&] { return posixCalls.flock(file.fd, LOCK_EX | LOCK_NB); }) != 0) {
        return;
    }
    auto body = std::make_unique<Body>();
    struct stat recordInfo {};
    const bool whole =
        posixCalls.fstat(file.fd, &recordInfo) == 0 && recordInfo.st_size == sizeof(Body) &&
        retryOnInterrupt([&] { return posixCalls.pread(file.fd, body.get(), sizeof(Body), 0); }) ==
            static_cast<ssize_t>(sizeof(Body)) &&
        journal::wholeReplacement(*body, sizeof(Body));
    if (!whole) {
        // Never completed, so its replacement never began.
        retryOnInterrupt([&] { return posixCalls.unlinkat(folder.fd.fd, name.c_str(), 0); });
        return;
    }
    // Another file's replacement: the run that opens that file finishes it.
    const bool oldFile = info.st_dev == body->oldDevice && info.st_ino == body->oldInode;
    const bool newFile = info.st_dev == body->newDevice && info.st_ino == body->newInode;
    if (!oldFile && !newFile) {
        return;
    }
    // The hidden name goes while it leads to one of the two files, in the folder recorded.
    Descriptor holder(retryOnInterrupt([&] {
        return posixCalls.open(body->folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }));
    struct stat holderInfo {};
    struct stat hidden {};
    if (holder.fd >= 0 && posixCalls.fstat(holder.fd, &holderInfo) == 0 &&
        holderInfo.st_dev == body->folderDevice && holderInfo.st_ino == body->folderInode &&
        posixCalls.fstatat(holder.fd, body->hidden, &hidden, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(hidden.st_mode) &&
        ((hidden.st_dev == body->oldDevice && hidden.st_ino == body->oldInode) ||
         (hidden.st_dev == body->newDevice && hidden.st_ino == body->newInode)) &&
        retryOnInterrupt([&] { return posixCalls.unlinkat(holder.fd, body->hidden, 0); }) != 0 &&
        errno != ENOENT) {
        raiseFileFailure(std::string(body->folder) + "/" + body->hidden, errno);
    }
    // The new file in place gets what it was to get, where nothing else changed its mode.
    const auto mode = static_cast<mode_t>(body->mode);
    const mode_t now = info.st_mode & 07777;
    if (info.st_dev == body->newDevice && info.st_ino == body->newInode && now != mode &&
        (now | (mode & 07000)) == mode) {
        if (retryOnInterrupt([&] { return posixCalls.fchmod(fd, mode); }) != 0) {
            raiseFileFailure(path, errno);
        }
        flushOrRaise(fd, path);
    }
    removeNames(folder, body->names);
}

} // namespace

void finishInterruptedReplacement(int fd, const struct stat& info, const StateFolder& folder,
                                  std::string_view path) {
    // One listing of the folder finds both: files that killed runs left waiting to swap
    // places, which go first, and records. It counts the journals too: where more are kept
    // than the newest that a folder keeps, the oldest void ones go.
    std::vector<std::string> swaps;
    std::vector<std::string> records;
    std::size_t journals = 0;
    const int listingFd = ::openat(folder.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) {
        return;
    }
    if (DIR* listing = ::fdopendir(listingFd)) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (isSwapName(name)) {
                swaps.emplace_back(name);
            } else if (name.ends_with(replacementSuffix)) {
                records.emplace_back(name);
            } else if (name.ends_with(".journal")) {
                ++journals;
            }
        }
        ::closedir(listing);
    } else {
        ::close(listingFd);
    }
    for (const std::string& name : swaps) {
        removeAbandonedSwap(folder.fd.fd, name);
    }
    for (const std::string& name : records) {
        finishRecord(fd, info, name, folder, path);
    }
    if (journals > keptJournals) {
        removeOldVoidJournals(folder);
    }
}

} // namespace byterange

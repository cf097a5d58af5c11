// Replacing a file on POSIX. The order of the steps is what keeps the promise: metadata on the
// empty new file (so that a file that cannot carry it costs nothing), the bytes, what writing
// cleared, a flush, then the swap with the old file, checked, and the set-id bits last, once
// the new file is in place.
#include "fileio/posix/replace_file_posix.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "console/failure.h"
#include "fileio/posix/file_metadata_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/replacement_record_posix.h"
#include "fileio/posix/slice_writer_posix.h"
#include "fileio/posix/temporary_file_posix.h"
#include "fileio/posix/write_in_place_posix.h"

namespace byterange {

namespace {

// The destination's own bytes as this run read them, if any slice keeps them in place.
const FileContents* keptOldContents(std::span<const FileSlice> contents, const struct stat& old) {
    std::uint64_t at = 0;
    for (const FileSlice& slice : contents) {
        if (staysInPlace(slice, at, old)) {
            return slice.source;
        }
        at += slice.length;
    }
    return nullptr;
}

// Starts the new file as a clone of the old one and writes only the slices that change.
// False where the file system cannot clone.
bool writeOverClone(SliceWriter& writer, std::span<const FileSlice> contents,
                    const Destination& destination) {
    const FileContents* old = keptOldContents(contents, destination.info);
    if (old == nullptr || retryOnInterrupt([&] {
                              return posixCalls.cloneFile(writer.fd, old->file->bytesFd);
                          }) != 0) {
        return false;
    }
    // The clone must hold what was read: a file cut short by another program meanwhile
    // would otherwise turn into zeros.
    struct stat cloned {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(writer.fd, &cloned); }) != 0) {
        raiseFileFailure(destination.path, errno);
    }
    if (static_cast<std::uint64_t>(cloned.st_size) != old->size) {
        raiseFileFailure(destination.path, changedMeanwhile);
    }
    // An unchanged stretch shorter than a block between two changes is written again with
    // them: the block is split off the shared extents anyway, and one write beats two.
    constexpr std::uint64_t blockSize = 4096;
    std::uint64_t at = 0;
    for (const FileSlice& slice : contents) {
        if (!staysInPlace(slice, at, destination.info) ||
            (slice.length < blockSize && at > 0 && at + slice.length < old->size)) {
            putSlice(writer, slice, at);
        }
        at += slice.length;
    }
    finishSlices(writer);
    if (at != old->size && retryOnInterrupt([&] {
                               return posixCalls.ftruncate(writer.fd, static_cast<off_t>(at));
                           }) != 0) {
        raiseFileFailure(destination.path, errno);
    }
    return true;
}

void writeContents(Temporary& temporary, std::span<const FileSlice> contents,
                   const Destination& destination, bool fromClone) {
    SliceWriter writer;
    writer.fd = temporary.file.fd;
    writer.path = destination.path;
    if (fromClone && writeOverClone(writer, contents, destination)) {
        return;
    }
    writer.keepsHoles = true;
    std::uint64_t at = 0;
    for (const FileSlice& slice : contents) {
        putSlice(writer, slice, at);
        at += slice.length;
    }
    finishSlices(writer);
}

// Every extended attribute of the file, names and values, access control lists and
// capabilities among them; empty where the file system has none.
std::string attributesOf(int fd, std::string_view path) {
    std::string names;
    for (;;) {
        const ssize_t length = ::flistxattr(fd, nullptr, 0);
        if (length < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
            return {};
        }
        if (length < 0) {
            raiseFileFailure(path, errno);
        }
        names.resize(static_cast<std::size_t>(length));
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            raiseFileFailure(path, errno);
        }
    }
    std::string all;
    std::string value;
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
        ssize_t length = 0;
        do {
            length = posixCalls.fgetxattr(fd, name, nullptr, 0);
            value.resize(static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
            length =
                length < 0 ? length : posixCalls.fgetxattr(fd, name, value.data(), value.size());
        } while (length < 0 && errno == ERANGE);
        if (length < 0 && errno != ENODATA) {
            raiseFileFailure(path, errno);
        }
        value.resize(static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
        (((all += name) += '\0') += std::to_string(value.size()) += ':') += value;
    }
    return all;
}

// What the run took from the old file: which file it is, its size and when its bytes last
// changed, its owner, group, mode and link count, and its extended attributes. The change time
// itself is no help here: the swap changes it.
bool sameAsOpened(const struct stat& info, const Destination& destination) {
    const struct stat& opened = destination.info;
    return sameFile(info, opened) && info.st_size == opened.st_size &&
           info.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
           info.st_mtim.tv_nsec == opened.st_mtim.tv_nsec && info.st_mode == opened.st_mode &&
           info.st_uid == opened.st_uid && info.st_gid == opened.st_gid &&
           info.st_nlink == opened.st_nlink;
}

// Swaps the new file with the old one and checks that what came out is the file that was
// opened, as it was, and that the folder is still where the path leads; anything else is
// swapped back. A later change of the name itself is another program's, made after this run.
void putInPlaceOfOld(Temporary& temporary, const Destination& destination) {
    const std::string_view path = destination.path;
    const char* name = destination.location.name.c_str();
    // Taken before the check of the change time, compared after the swap: together they
    // leave no moment in which a change of attributes goes unseen.
    const std::string attributes = attributesOf(destination.file.fd, path);
    requireUnchanged(destination);
    {
        const CommitWindow commit(path);
        if (!exchangeWithTemporary(temporary, name, path)) {
            renameTemporaryOver(temporary, name, path);
            return;
        }
    }
    try {
        struct stat swapped {};
        if (retryOnInterrupt([&] {
                return posixCalls.fstatat(temporary.nameFolderFd, temporary.name.c_str(), &swapped,
                                          AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            raiseFileFailure(path, errno);
        }
        // The swap moved the old file; anything else done to it up to now is another program's.
        if (!sameAsOpened(swapped, destination) ||
            attributesOf(destination.file.fd, path) != attributes ||
            changedSince(destination.watch, false) || !folderStillOnPath(destination)) {
            // Another program put a file under the name, wrote into the file, changed what it
            // is or moved its folder in the last moment: it gets it back.
            raiseFileFailure(path, changedMeanwhile);
        }
        if (retryOnInterrupt([&] {
                return posixCalls.unlinkat(temporary.nameFolderFd, temporary.name.c_str(), 0);
            }) != 0) {
            raiseFileFailure(path, errno);
        }
    } catch (const Failure&) {
        // Whatever stops the check, the old file takes its place again.
        exchangeWithTemporary(temporary, name, path);
        throw;
    }
    // The temporary's name held the old file, which is gone.
    forgetTemporaryName(temporary);
}

// Gives a complete new file its name, which must still be free, in the folder the path still
// leads to, and closes it; a name made in a folder that was moved meanwhile, or whose close
// reports a late write error, is taken away again.
void linkNewFile(Temporary& temporary, const Destination& destination, std::string_view path) {
    const std::string& name = destination.location.name;
    struct stat made {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(temporary.file.fd, &made); }) != 0) {
        raiseFileFailure(path, errno);
    }
    requireFolderUnchanged(destination);
    {
        const CommitWindow commit(path);
        if (!linkTemporaryAs(temporary, name.c_str(), path)) {
            raiseFileFailure(path, changedMeanwhile);
        }
    }
    try {
        bool moved = true;
        try {
            moved = !folderStillOnPath(destination);
        } catch (const Failure&) {
        }
        if (moved) {
            raiseFileFailure(path, changedMeanwhile);
        }
        closeOrRaise(temporary.file, path);
    } catch (...) {
        struct stat named {};
        if (posixCalls.fstatat(temporary.folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            sameFile(named, made)) {
            posixCalls.unlinkat(temporary.folderFd, name.c_str(), 0);
        }
        throw;
    }
}

} // namespace

Replaced replaceFile(Destination& destination, std::span<const FileSlice> contents,
                     bool fromClone) {
    const std::string_view path = destination.path;
    const int folder = destination.location.folder.fd;
    Temporary temporary =
        createTemporary(folder, destination.location.name, destination.exists ? 0600 : 0666, path);
    // A second descriptor of the new file, which outlives its close: a folder that this run may
    // only search is made durable through the file system that holds them both.
    Descriptor sameSystem;
    ReplacementRecord record;
    StateFolder waitingRoom; // where the new file waits for the swap, if there
    try {
        sameSystem.fd = ::fcntl(temporary.file.fd, F_DUPFD_CLOEXEC, 0);
        if (sameSystem.fd < 0) {
            raiseFileFailure(path, errno);
        }
        ClearedByWriting cleared;
        if (destination.exists) {
            cleared = readClearedByWriting(destination.file.fd, destination.info, path);
            if (!takeOwnerAndAttributes(temporary.file.fd, destination.file.fd, destination.info,
                                        cleared, path)) {
                discardTemporary(temporary);
                return Replaced::CannotKeepMetadata;
            }
        }
        writeContents(temporary, contents, destination, fromClone && destination.exists);
        if (destination.exists) {
            restoreCapabilities(temporary.file.fd, cleared, path);
        }
        std::uint64_t size = 0;
        for (const FileSlice& slice : contents) {
            size += slice.length;
        }
        flushInPieces(temporary.file.fd, size, path);
        requireSourcesUnchanged(contents, destination.info);
        requireNotInterrupted(path);
        if (!destination.exists) {
            // Named only when complete, straight under its own name.
            linkNewFile(temporary, destination, path);
        } else {
            // Named and closed before it takes the destination's place, so that a late error
            // of the close still finds the old file in place. Only set-id bits, which no file
            // may have before it is in place, keep it open until then.
            const bool setIdBits = (cleared.mode & 07000) != 0;
            // It waits for the swap in this user's state folder where that is on the same
            // file system: a run killed then leaves nothing beside the file, and what it
            // leaves there the next run removes, so no record and no flush are needed. The
            // new file's lock, held through the second descriptor, tells that this run goes on.
            bool parked = false;
            if (temporary.name.empty() && !setIdBits) {
                try {
                    waitingRoom = stateFolderForWriting();
                } catch (const Failure&) {
                }
                parked = waitingRoom.fd.fd >= 0 &&
                         retryOnInterrupt([&] {
                             return posixCalls.flock(sameSystem.fd, LOCK_EX | LOCK_NB);
                         }) == 0 &&
                         parkTemporary(temporary, waitingRoom.fd.fd, path);
            }
            if (!parked) {
                // Beside the file: the moment in which the folder holds a second name is
                // recorded first, so that a run killed in it leaves nothing that the next run
                // does not finish.
                const std::string hidden = temporary.name.empty()
                                               ? hiddenNameFor(destination.location.name)
                                               : temporary.name;
                record = recordReplacement(folder, hidden, destination.file.fd, destination.info,
                                           temporary.file.fd, cleared.mode);
                nameTemporary(temporary, hidden, path);
            }
            if (!setIdBits) {
                closeOrRaise(temporary.file, path);
            }
            putInPlaceOfOld(temporary, destination);
            if (setIdBits) {
                restoreClearedByWriting(temporary.file.fd, cleared, path);
                flushOrRaise(temporary.file.fd, path);
                closeOrRaise(temporary.file, path);
            }
        }
    } catch (...) {
        discardTemporary(temporary);
        dropReplacementRecord(record);
        throw;
    }
    // The new name is in place; a folder that cannot be flushed does not undo it. Its flush
    // comes before the record goes: the record then finds the hidden name gone.
    try {
        flushFolder(folder, sameSystem.fd, path);
    } catch (const Failure&) {
    }
    dropReplacementRecord(record);
    return Replaced::Done;
}

} // namespace byterange

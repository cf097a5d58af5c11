// The rollback journal on POSIX: writing a file in place under it. Its layout and rules are in
// fileio/undo_record.h; the recovery of a run that was stopped is in recovery_posix.cpp. The
// file stays exclusively locked from before the journal is made until after it is void, so no
// other run of byterange ever reads a half-patched file.
#include "fileio/posix/journal_posix.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "console/failure.h"
#include "fileio/posix/file_identity_posix.h"
#include "fileio/posix/file_metadata_posix.h"
#include "fileio/posix/pending_mark_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/slice_writer_posix.h"
#include "fileio/posix/state_folder_posix.h"
#include "fileio/posix/temporary_file_posix.h"
#include "fileio/posix/write_in_place_posix.h"
#include "fileio/undo_playback.h"
#include "fileio/undo_writer.h"

namespace byterange {

using namespace journal;

namespace {

// The descriptor that reads the destination's own bytes: this run's read of it, if any.
int oldBytesFd(const Destination& destination) {
    for (const OpenFile* file : openFiles()) {
        if (sameFile(*file, destination.info) && file->bytesFd == file->fd) {
            return file->fd;
        }
    }
    return -1;
}

// The stretches the changes write, with where their new bytes are read.
std::vector<Stretch> stretchesOf(const std::vector<Change>& changes) {
    std::vector<Stretch> stretches;
    for (const Change& change : changes) {
        const FileSlice& slice = *change.slice;
        if (slice.length == 0) {
            continue;
        }
        const OpenFile& source = *slice.source->file;
        stretches.push_back({change.at, slice.length, source.bytesFd,
                             slice.offset - source.bytesBase, slice.source->path});
    }
    return stretches;
}

// Writes the changes so that a run that ends between two writes leaves every piece the journal
// judges whole, old or new, as its checks expect: two writes of a change meet only on a block
// boundary, which is a sector boundary too. Bytes set aside are read from where they were put;
// bytes that move within the file are copied in the order that reads each piece before a write
// covers it (from the end when they move towards it); memory holds one piece at a time.
// `reach` follows every write before it is made, for a rollback that puts back only those.
void writeWholeBlocks(int fd, const std::vector<Change>& changes, std::string_view path,
                      OwnJournal& reach) {
    std::unique_ptr<char[]> buffer;
    std::uint64_t record = 0;
    for (const Change& change : changes) {
        const std::uint64_t begin = change.at;
        const std::uint64_t end = change.at + change.slice->length;
        if (begin == end) {
            continue;
        }
        ++record;
        if (!buffer) {
            buffer = std::make_unique_for_overwrite<char[]>(chunk);
        }
        auto copy = [&](std::uint64_t at, std::uint64_t stop) {
            const auto length = static_cast<std::size_t>(stop - at);
            const std::uint64_t from = at - change.at;
            if (change.setAside) {
                preadExactly(change.setAside->fd, buffer.get(), length, change.setAsideAt + from,
                             path);
            } else {
                readExactly(*change.slice->source, change.slice->offset + from, buffer.get(),
                            length);
            }
            requireNotInterrupted(path);
            noteWrite(reach, record, at, stop);
            pwriteExactly(fd, buffer.get(), length, at, path);
        };
        const bool backwards = change.movesWithin && change.at > change.slice->offset;
        if (!backwards) {
            for (std::uint64_t at = begin; at < end;) {
                std::uint64_t stop = std::min(end, at + chunk);
                if (stop < end) {
                    stop = stop / blockSize * blockSize;
                }
                copy(at, stop);
                at = stop;
            }
        } else {
            for (std::uint64_t stop = end; stop > begin;) {
                std::uint64_t at = stop - std::min<std::uint64_t>(stop - begin, chunk);
                if (at > begin) {
                    at = (at + blockSize - 1) / blockSize * blockSize;
                }
                copy(at, stop);
                stop = at;
            }
        }
    }
}

// A write that would pass the file size limit (ulimit -f) fails before anything changes: the
// rollback must never meet the limit that stopped the run.
void requireWithinSizeLimit(std::uint64_t end, std::string_view path) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        end > limit.rlim_cur) {
        raiseFileFailure(path, EFBIG);
    }
}

// Undoes what was done before the journal counted: room reserved past the old end goes again,
// and what the reservation or the cut cleared (set-id bits, capabilities) comes back.
void undoReservation(int fd, std::uint64_t oldSize, const std::vector<Change>& changes,
                     const ClearedByWriting& cleared, std::string_view path) noexcept {
    try {
        const bool pastTheEnd = std::any_of(changes.begin(), changes.end(), [&](const Change& c) {
            return c.at + c.slice->length > oldSize;
        });
        if (pastTheEnd) {
            retryOnInterrupt([&] { return posixCalls.ftruncate(fd, static_cast<off_t>(oldSize)); });
        }
        putBackClearedByWriting(fd, cleared, path);
    } catch (const Failure&) {
    }
}

// Gives back a void journal's space once its file's mark is gone. The journal is void
// already: a failure here costs only the space, and never undoes the run.
void releaseQuietly(int journal, std::string_view journalPath) noexcept {
    try {
        releaseJournal(journal, journalPath);
    } catch (const Failure&) {
    }
}

// Flushes the stretches the changes wrote, in pieces, and then the whole file.
void flushChanges(int fd, const std::vector<Change>& changes, std::string_view path) {
    for (const Change& change : changes) {
        flushRange(fd, change.at, change.at + change.slice->length, path);
    }
    requireNotInterrupted(path);
    flushOrRaise(fd, path);
}

} // namespace

bool journalAvailable() noexcept {
    try {
        return stateFolderForWriting().fd.fd >= 0;
    } catch (const Failure&) {
        return false;
    }
}

namespace {

struct HeldJournal {
    Descriptor file;
    std::string name;
    bool made = false; // by this run: its name must be flushed before the file may change
};

// The journal of the file whose identity is `identity`, made where there is none, locked for
// this run and empty.
HeldJournal takeJournal(const StateFolder& state, const Identity& identity, bool device) {
    HeldJournal slot;
    slot.name = nameOf(identity, device) + journalSuffix;
    const std::string heldPath = state.path + "/" + slot.name;
    for (int attempt = 0; slot.file.fd < 0; ++attempt) {
        slot.file = Descriptor(retryOnInterrupt([&] {
            return posixCalls.openat(state.fd.fd, slot.name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        slot.made = slot.file.fd >= 0;
        if (slot.file.fd < 0 && errno == EEXIST) {
            slot.file = openStateEntry(state, slot.name, O_RDWR);
        }
        if (slot.file.fd < 0 && (errno != ENOENT || attempt > 8)) {
            raiseFileFailure(heldPath, errno);
        }
        if (slot.file.fd < 0) {
            continue;
        }
        if (retryOnInterrupt([&] { return posixCalls.flock(slot.file.fd, LOCK_EX | LOCK_NB); }) !=
            0) {
            // A run that removes old void journals holds one for a moment only.
            if (errno == EWOULDBLOCK && attempt < 8) {
                slot.file = Descriptor();
                ::usleep(1000);
                continue;
            }
            raiseFileFailure(heldPath, errno == EWOULDBLOCK
                                           ? "journal in use by another run; nothing was written"
                                           : std::strerror(errno));
        }
        // Removed as old and void since it was opened: its name is made again.
        struct stat held {};
        struct stat named {};
        if (!slot.made &&
            (posixCalls.fstat(slot.file.fd, &held) != 0 ||
             posixCalls.fstatat(state.fd.fd, slot.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
             !sameFile(held, named))) {
            slot.file = Descriptor();
        }
    }
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(slot.file.fd, &info); }) != 0) {
        raiseFileFailure(heldPath, errno);
    }
    if (info.st_size > 0) {
        char head[sizeof magic] = {};
        if (retryOnInterrupt([&] { return posixCalls.pread(slot.file.fd, head, sizeof head, 0); }) <
            0) {
            raiseFileFailure(heldPath, errno);
        }
        // The file was opened and its journal looked at before: one still there is another
        // file's, whose name hashes the same.
        if (std::memcmp(head, magic, sizeof magic) == 0) {
            raiseFileFailure(heldPath, "holds the journal of another file, not yet recovered; "
                                       "nothing was written");
        }
        releaseJournal(slot.file.fd, heldPath);
        if (!voidAlready(slot.file.fd, lengthOf(slot.file.fd, heldPath), heldPath)) {
            voidJournal(slot.file.fd, heldPath);
        }
    }
    return slot;
}

void writeJournaled(Destination& destination, std::span<const FileSlice> contents) {
    const std::string_view path = destination.path;
    const struct stat& info = destination.info;
    const bool regular = S_ISREG(info.st_mode);
    if (destination.readOnly) {
        raiseFileFailure(path, ETXTBSY);
    }
    const StateFolder state = stateFolderForWriting();
    // A second descriptor of the same open file keeps the lock, and a way to roll back,
    // once the first is closed: its close may still report a late write error.
    Descriptor keeper(::fcntl(destination.file.fd, F_DUPFD_CLOEXEC, 0));
    if (keeper.fd < 0) {
        raiseFileFailure(path, errno);
    }
    Descriptor ownReader;
    int oldFd = oldBytesFd(destination);
    if (oldFd < 0) {
        ownReader = reopen(destination.file.fd, info, O_RDONLY, path);
        oldFd = ownReader.fd;
    }
    const std::uint64_t oldSize = sizeOf(destination.file.fd, info, path);
    std::uint64_t total = 0;
    const std::vector<Change> changes = changesOf(contents, info, true, total);
    if (!regular && total > oldSize) {
        raiseFileFailure(path, ENOSPC); // a device does not grow
    }
    const std::uint64_t newSize = regular ? total : oldSize;
    requireWithinSizeLimit(std::max(oldSize, newSize), path);
    ClearedByWriting cleared;
    if (regular) {
        cleared = readClearedByWriting(destination.file.fd, info, path);
        // The last moment to find that another program moved or changed the file: reserving
        // space changes its times, and the journal is the first thing written.
        if (destination.location.folder.fd >= 0) {
            requireUnchanged(destination);
        }
    }

    Header start{};
    std::memcpy(start.magic, magic, sizeof magic);
    start.identity = identityOf(destination.file.fd, info);
    start.oldSize = oldSize;
    start.newSize = newSize;
    start.oldMode = regular ? cleared.mode : 0;
    start.capabilityLength = static_cast<std::uint32_t>(cleared.capabilities.size());
    start.owner = info.st_uid;
    start.group = info.st_gid;
    if (start.identity.lasting == 0) {
        start.pathHash = pathHashOf(destination.file.fd);
    }
    newToken(start.token, path);
    HeldJournal slot;
    OwnJournal own;
    auto voidQuietly = [&] {
        if (slot.file.fd >= 0) {
            retryOnInterrupt([&] { return posixCalls.ftruncate(slot.file.fd, 0); });
        }
    };
    Header header{};
    std::string journalPath;
    try {
        // Space for the new bytes first: a full disk fails before the journal is even made.
        if (regular) {
            reserveSpace(destination.file.fd, info, changes, path);
        }
        slot = takeJournal(state, start.identity, !regular);
        journalPath = state.path + "/" + slot.name;
        own.journalPath = journalPath;
        header = writeJournal(slot.file.fd, oldFd, stretchesOf(changes), start,
                              cleared.capabilities, path, journalPath, own.chunkSums);
        if (slot.made) {
            flushOrRaise(state.fd.fd, state.path); // the journal's name, once
        }
        requireNotInterrupted(path);
    } catch (...) {
        // Not complete, or not yet acted on: no byte has changed, and the journal is void.
        voidQuietly();
        if (regular) {
            undoReservation(destination.file.fd, oldSize, changes, cleared, path);
        }
        throw;
    }
    const std::string& name = slot.name;
    Descriptor& journal = slot.file;
    // A rollback that fails too leaves the journal for the next run.
    auto rollBack = [&]() -> std::optional<Failure> {
        try {
            // Marked again while old bytes go back (the mark went before the last flush); the
            // playback's flush takes the mark off with them.
            if (regular) {
                markPending(keeper.fd, header.token, journalPath);
            }
            playBack(journal.fd, header, keeper.fd, path, true, &own);
            // Void, so that no copy of it made meanwhile is ever applied either.
            voidJournal(journal.fd, journalPath);
            releaseQuietly(journal.fd, journalPath);
            return std::nullopt;
        } catch (Failure& failure) {
            return std::move(failure);
        }
    };
    try {
        if (regular) {
            markPending(destination.file.fd, header.token, journalPath);
        }
        writeWholeBlocks(destination.file.fd, changes, path, own);
        own.all = true; // from here on the size may change too
        if (regular && oldSize != total &&
            retryOnInterrupt([&] {
                return posixCalls.ftruncate(destination.file.fd, static_cast<off_t>(total));
            }) != 0) {
            raiseFileFailure(path, errno);
        }
        // A source that changed while it was read is caught here, where the journal can still
        // put every byte back.
        requireSourcesUnchanged(contents, info);
        // Every new byte is written: the mark goes in the flush that makes them durable, so
        // that a mark is never left beside the void journal of a run that ended.
        if (regular) {
            unmarkPending(destination.file.fd);
        }
        flushChanges(destination.file.fd, changes, path);
        if (regular && (!cleared.capabilities.empty() || (cleared.mode & 07000) != 0)) {
            restoreClearedByWriting(destination.file.fd, cleared, path);
            flushOrRaise(destination.file.fd, path);
        }
        closeOrRaise(destination.file, path);
        requireNotInterrupted(path);
        // The path as typed must still lead to the file written: a folder on the way that was
        // moved and replaced meanwhile (by another folder or a link) would leave the new bytes
        // where nobody looks, and the name showing a file this run never touched.
        if (destination.location.folder.fd >= 0 && !pathLeadsTo(destination, info)) {
            raiseFileFailure(path, changedMeanwhile);
        }
        // The commit. The new bytes are all flushed, so the journal, found again, would only
        // confirm them; still it must be this run's own, still under its name, and it is made
        // void through the descriptor this run holds, so that no copy of it is ever used.
        struct stat named {};
        struct stat ours {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(journal.fd, &ours); }) != 0) {
            raiseFileFailure(journalPath, errno);
        }
        if (retryOnInterrupt([&] {
                return posixCalls.fstatat(state.fd.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            if (errno != ENOENT) {
                raiseFileFailure(journalPath, errno);
            }
            raiseFileFailure(journalPath, changedMeanwhile);
        }
        if (!sameFile(named, ours)) {
            raiseFileFailure(journalPath, changedMeanwhile);
        }
        {
            const CommitWindow commit(path);
            voidJournal(journal.fd, journalPath);
        }
        releaseQuietly(journal.fd, journalPath);
    } catch (Failure& failure) {
        if (std::optional<Failure> rollbackFailure = rollBack()) {
            failure.chained.push_back(std::move(*rollbackFailure));
        }
        throw;
    }
}

} // namespace

void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents) {
    writeJournaled(destination, contents);
}

} // namespace byterange

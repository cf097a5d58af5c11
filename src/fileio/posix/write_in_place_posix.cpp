// Writing a file in place on POSIX. Bytes that come from this very file but move are copied in
// pieces, in the order that reads each piece before it is covered, or set aside on disk first
// where an earlier change covers them; bytes that stay where they are are not written.
#include "fileio/posix/write_in_place_posix.h"

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <linux/falloc.h>
#include <memory>
#include <vector>

#include "fileio/posix/file_metadata_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/slice_writer_posix.h"
#include "fileio/posix/temporary_file_posix.h"

namespace byterange {

void removeCreatedTarget(const Destination& destination) noexcept {
    struct stat named {};
    if (destination.location.folder.fd >= 0 &&
        posixCalls.fstatat(destination.location.folder.fd, destination.location.name.c_str(),
                           &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(named, destination.info)) {
        posixCalls.unlinkat(destination.location.folder.fd, destination.location.name.c_str(), 0);
    }
}

namespace {

void writePieces(Destination& destination, std::span<const FileSlice> contents) {
    const struct stat& info = destination.info;
    const bool regular = S_ISREG(info.st_mode);
    const bool positional = regular || S_ISBLK(info.st_mode);
    if (destination.readOnly) {
        raiseFileFailure(destination.path, ETXTBSY);
    }

    std::uint64_t total = 0;
    const std::vector<Change> changes = changesOf(contents, info, positional, total);
    ClearedByWriting cleared;
    if (regular) {
        cleared = readClearedByWriting(destination.file.fd, info, destination.path);
        // The last moment to find that another program changed the file or moved its folder
        // away: reserving space changes its times.
        requireUnchanged(destination);
        reserveSpace(destination.file.fd, info, changes, destination.path);
    }
    // Nothing here can be undone once written: a source that changed since it was read is
    // caught before the first byte, and cannot be after.
    requireSourcesUnchanged(contents, info);
    SliceWriter writer;
    writer.fd = destination.file.fd;
    writer.path = destination.path;
    writer.sequential = !positional;
    writeChanges(writer, changes);
    if (regular && static_cast<std::uint64_t>(info.st_size) != total &&
        retryOnInterrupt([&] {
            return posixCalls.ftruncate(destination.file.fd, static_cast<off_t>(total));
        }) != 0) {
        raiseFileFailure(destination.path, errno);
    }
    if (positional) {
        flushOrRaise(destination.file.fd, destination.path);
    }
    if (regular) {
        restoreClearedByWriting(destination.file.fd, cleared, destination.path);
    }
    closeOrRaise(destination.file, destination.path);
}

} // namespace

std::vector<Change> changesOf(std::span<const FileSlice> contents, const struct stat& info,
                              bool positional, std::uint64_t& total) {
    std::vector<Change> changes;
    total = 0;
    for (const FileSlice& slice : contents) {
        if (!positional || !staysInPlace(slice, total, info)) {
            changes.push_back({&slice, total, false, nullptr, 0});
        }
        total += slice.length;
    }
    if (!positional) {
        return changes;
    }
    // Bytes of this file that an earlier change covers are set aside before anything is
    // written; the others are read as they are written.
    std::shared_ptr<Descriptor> setAside;
    std::string folder;
    SliceWriter aside;
    std::uint64_t asideEnd = 0;
    for (std::size_t k = 0; k < changes.size(); ++k) {
        Change& change = changes[k];
        const FileSlice& slice = *change.slice;
        if (!sameFile(*slice.source->file, info)) {
            continue;
        }
        const std::uint64_t from = slice.offset;
        const std::uint64_t to = from + slice.length;
        // The changes land one after another, in order: of those written before this one, the
        // last that starts before its stretch ends reaches furthest.
        const auto before =
            std::partition_point(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(k),
                                 [&](const Change& earlier) { return earlier.at < to; });
        const bool covered = before != changes.begin() &&
                             std::prev(before)->at + std::prev(before)->slice->length > from;
        if (!covered) {
            change.movesWithin = change.at < to && from < change.at + slice.length;
            continue;
        }
        if (!setAside) {
            setAside = std::make_shared<Descriptor>(createScratchFile(slice.source->path, folder));
            aside.fd = setAside->fd;
            aside.path = folder;
        }
        putSlice(aside, slice, asideEnd);
        change.setAside = setAside;
        change.setAsideAt = asideEnd;
        asideEnd += slice.length;
    }
    finishSlices(aside);
    return changes;
}

void reserveSpace(int fd, const struct stat& info, const std::vector<Change>& changes,
                  std::string_view path) {
    // Only holes and bytes past the end need new blocks; reserving what is there already
    // would cost a call per piece for nothing.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const bool mayHaveHoles = static_cast<std::uint64_t>(info.st_blocks) * 512 < size;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    auto reserve = [&] {
        if (end > start && retryOnInterrupt([&] {
                               return posixCalls.fallocate(fd, FALLOC_FL_KEEP_SIZE,
                                                           static_cast<off_t>(start),
                                                           static_cast<off_t>(end - start));
                           }) != 0) {
            if (errno == EOPNOTSUPP || errno == ENOSYS) {
                return false; // this file system cannot reserve; the writes will tell
            }
            raiseFileFailure(path, errno);
        }
        return true;
    };
    for (const Change& change : changes) {
        if (!mayHaveHoles && change.at + change.slice->length <= size) {
            continue;
        }
        if (change.at != end) {
            if (!reserve()) {
                return;
            }
            start = change.at;
        }
        end = change.at + change.slice->length;
    }
    reserve();
}

void writeChanges(SliceWriter& writer, const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        const FileSlice& slice = *change.slice;
        if (change.setAside) {
            copyPieces(writer, change.setAside->fd, change.setAsideAt, slice.length, change.at,
                       slice.source->path);
        } else if (change.movesWithin) {
            copyPieces(writer, slice.source->file->bytesFd,
                       slice.offset - slice.source->file->bytesBase, slice.length, change.at,
                       slice.source->path);
        } else {
            putSlice(writer, *change.slice, change.at);
        }
    }
    finishSlices(writer);
}

bool staysInPlace(const FileSlice& slice, std::uint64_t at, const struct stat& destination) {
    return sameFile(*slice.source->file, destination) && slice.offset == at;
}

void writeInPlace(Destination& destination, std::span<const FileSlice> contents) {
    if (S_ISREG(destination.info.st_mode) || S_ISBLK(destination.info.st_mode)) {
        // A target created through a dangling link: the caller removes it again on failure.
        writePieces(destination, contents);
        return;
    }
    // A pipe, a terminal or a character device keeps what it got: a signal ends the run at
    // once, as it would end a writer without a handler, even in the middle of a wait.
    const NothingToUndo nothing;
    writePieces(destination, contents);
}

} // namespace byterange

// Writing a file in place on POSIX. Bytes that come from this very file but move are taken
// into memory before anything is written; bytes that stay where they are are not written.
#include "fileio/write_in_place_posix.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <memory>
#include <vector>

#include "fileio/file_metadata_posix.h"
#include "fileio/posix_calls.h"
#include "fileio/posix_file.h"
#include "fileio/slice_writer_posix.h"

namespace byterange {

namespace {

struct Piece {
    const FileSlice* slice;
    std::uint64_t at; // where it lands
    std::unique_ptr<char[]> kept;
};

// Reserves the blocks the pieces will take, without changing the file's size, so that a full
// disk fails here, before any byte changes.
void reserveSpace(int fd, const std::vector<Piece>& pieces, std::string_view path) {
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
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    // Only holes and bytes past the end need new blocks.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const bool mayHaveHoles = static_cast<std::uint64_t>(info.st_blocks) * 512 < size;
    for (const Piece& piece : pieces) {
        if (!mayHaveHoles && piece.at + piece.slice->length <= size) {
            continue;
        }
        if (piece.at != end) {
            if (!reserve()) {
                return;
            }
            start = piece.at;
        }
        end = piece.at + piece.slice->length;
    }
    reserve();
}

// Removes a file this run created through a dangling link, once it is known to be the same.
void removeCreatedTarget(const Destination& destination) noexcept {
    struct stat named {};
    if (destination.location.folder.fd >= 0 &&
        posixCalls.fstatat(destination.location.folder.fd, destination.location.name.c_str(),
                           &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(named, destination.info)) {
        posixCalls.unlinkat(destination.location.folder.fd, destination.location.name.c_str(), 0);
    }
}

void writePieces(Destination& destination, std::span<const FileSlice> contents) {
    const struct stat& info = destination.info;
    const bool regular = S_ISREG(info.st_mode);
    const bool positional = regular || S_ISBLK(info.st_mode);
    if (destination.readOnly) {
        raiseFileFailure(destination.path, ETXTBSY);
    }

    std::vector<Piece> pieces;
    std::uint64_t total = 0;
    for (const FileSlice& slice : contents) {
        if (!positional || !staysInPlace(slice, total, info)) {
            pieces.push_back({&slice, total, nullptr});
            if (positional && sameFile(*slice.source->file, info)) {
                pieces.back().kept = std::make_unique_for_overwrite<char[]>(slice.length);
                readExactly(*slice.source, slice.offset, pieces.back().kept.get(), slice.length);
            }
        }
        total += slice.length;
    }

    ClearedByWriting cleared;
    if (regular) {
        cleared = readClearedByWriting(destination.file.fd, info, destination.path);
        reserveSpace(destination.file.fd, pieces, destination.path);
    }
    SliceWriter writer;
    writer.fd = destination.file.fd;
    writer.path = destination.path;
    writer.sequential = !positional;
    for (const Piece& piece : pieces) {
        if (piece.kept) {
            writeExactly(writer, piece.kept.get(), piece.slice->length, piece.at);
        } else {
            putSlice(writer, *piece.slice, piece.at);
        }
    }
    finishSlices(writer);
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

bool staysInPlace(const FileSlice& slice, std::uint64_t at, const struct stat& destination) {
    return sameFile(*slice.source->file, destination) && slice.offset == at;
}

void writeInPlace(Destination& destination, std::span<const FileSlice> contents) {
    try {
        writePieces(destination, contents);
    } catch (...) {
        if (destination.createdThroughLink) {
            // Complete or not at all: the file this run created goes again.
            removeCreatedTarget(destination);
        }
        throw;
    }
}

} // namespace byterange

// What the undo core asks of POSIX: reads, writes, sizes and flushes through the system-call
// table (which the fault-injection, crash and power-loss tests stand on), the CRC-32 from
// zlib, the signals noted by interruption_posix, and what a write cleared put back.
#include "fileio/undo_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include "fileio/posix/file_metadata_posix.h"
#include "fileio/posix/pending_mark_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"

namespace byterange::journal {

namespace {

int descriptor(NativeFile file) {
    return static_cast<int>(file);
}

} // namespace

std::uint32_t addToChecksum(std::uint32_t sum, const void* bytes, std::size_t length) {
    return static_cast<std::uint32_t>(
        ::crc32_z(sum, static_cast<const Bytef*>(bytes), static_cast<z_size_t>(length)));
}

void stopIfInterrupted(std::string_view path) {
    requireNotInterrupted(path);
}

void flushStretch(NativeFile file, std::uint64_t from, std::uint64_t to, std::string_view path) {
    flushRange(descriptor(file), from, to, path);
}

void flushData(NativeFile file, std::string_view path) {
    if (retryOnInterrupt([&] { return posixCalls.fdatasync(descriptor(file)); }) != 0) {
        raiseFileFailure(path, errno);
    }
}

std::uint64_t lengthOf(NativeFile file, std::string_view path) {
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(descriptor(file), &info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

void readAt(NativeFile file, void* buffer, std::size_t length, std::uint64_t offset,
            std::string_view path) {
    preadExactly(descriptor(file), buffer, length, offset, path);
}

void writeAt(NativeFile file, const void* bytes, std::size_t length, std::uint64_t offset,
             std::string_view path) {
    pwriteExactly(descriptor(file), bytes, length, offset, path);
}

void startWriteBack(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept {
    posixCalls.syncFileRange(descriptor(file), static_cast<off_t>(offset),
                             static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void cutTo(NativeFile file, std::uint64_t length, std::string_view path) {
    if (retryOnInterrupt([&] {
            return posixCalls.ftruncate(descriptor(file), static_cast<off_t>(length));
        }) != 0) {
        raiseFileFailure(path, errno);
    }
}

void putBackSizeAndMetadata(NativeFile file, const Header& header, std::string capabilities,
                            bool sizeToo, std::string_view path) {
    const int fd = descriptor(file);
    struct stat now {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &now); }) != 0) {
        raiseFileFailure(path, errno);
    }
    if (S_ISREG(now.st_mode)) {
        if (sizeToo && static_cast<std::uint64_t>(now.st_size) != header.oldSize) {
            cutTo(file, header.oldSize, path);
        }
        // Capabilities first: setting them is a change that clears nothing else, while a
        // write cleared them and perhaps the set-id bits, which only the mode gives back.
        ClearedByWriting cleared;
        cleared.capabilities = std::move(capabilities);
        const mode_t mode = now.st_mode & 07777;
        cleared.mode = (mode | (header.oldMode & 07000)) == header.oldMode ? header.oldMode : 0;
        restoreClearedByWriting(fd, cleared, path);
        // The mark goes in the flush that makes the old state durable, before the journal is
        // voided: a mark is never left beside a void journal of its own run.
        unmarkPending(fd);
    }
    flushOrRaise(fd, path);
}

} // namespace byterange::journal

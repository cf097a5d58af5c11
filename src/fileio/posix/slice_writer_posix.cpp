// Moving slices into an output file on POSIX.
#include "fileio/posix/slice_writer_posix.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"

namespace byterange {

namespace {

constexpr std::size_t bufferCapacity = std::size_t{1} << 20;
// Below this a kernel copy costs more in its call than it saves in copying.
constexpr std::uint64_t kernelCopyMinimum = std::uint64_t{64} << 10;
constexpr std::uint64_t blockSize = 4096;
// The most one kernel copy moves at a time: a signal that ends the run is looked for between
// two of them.
constexpr std::uint64_t kernelCopyPiece = std::uint64_t{4} << 20;

void flushPending(SliceWriter& writer) {
    if (writer.pendingLength > 0) {
        writeExactly(writer, writer.buffer.get(), writer.pendingLength, writer.pendingAt);
        writer.pendingAt += writer.pendingLength;
        writer.pendingLength = 0;
    }
}

void gather(SliceWriter& writer, const FileContents& source, std::uint64_t offset,
            std::uint64_t length, std::uint64_t at) {
    if (!writer.buffer) {
        writer.buffer = std::make_unique_for_overwrite<char[]>(bufferCapacity);
    }
    if (writer.pendingLength > 0 && writer.pendingAt + writer.pendingLength != at) {
        flushPending(writer);
    }
    if (writer.pendingLength == 0) {
        writer.pendingAt = at;
    }
    while (length > 0) {
        if (writer.pendingLength == bufferCapacity) {
            flushPending(writer);
        }
        const auto part = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, bufferCapacity - writer.pendingLength));
        readExactly(source, offset, writer.buffer.get() + writer.pendingLength, part);
        writer.pendingLength += part;
        offset += part;
        length -= part;
    }
}

// True when the whole stretch went through the kernel; false when the kernel cannot copy
// between these files, and the rest must go through the buffer.
bool copyInKernel(SliceWriter& writer, const FileContents& source, std::uint64_t& offset,
                  std::uint64_t& length, std::uint64_t& at) {
    while (length > 0) {
        auto from = static_cast<off_t>(offset - source.file->bytesBase);
        auto to = static_cast<off_t>(at);
        const auto part = static_cast<std::size_t>(std::min(length, kernelCopyPiece));
        requireNotInterrupted(writer.path);
        const ssize_t moved = retryOnInterrupt([&] {
            return posixCalls.copyFileRange(source.file->bytesFd, &from, writer.fd,
                                            writer.sequential ? nullptr : &to, part, 0);
        });
        if (moved <= 0) {
            // Not supported between these files, or a fault: the buffered way either does
            // the job or names the file at fault.
            return false;
        }
        offset += static_cast<std::uint64_t>(moved);
        at += static_cast<std::uint64_t>(moved);
        length -= static_cast<std::uint64_t>(moved);
    }
    return true;
}

void putData(SliceWriter& writer, const FileContents& source, std::uint64_t offset,
             std::uint64_t length, std::uint64_t at) {
    if (length >= kernelCopyMinimum && offset % blockSize == at % blockSize) {
        flushPending(writer);
        if (copyInKernel(writer, source, offset, length, at)) {
            return;
        }
    }
    gather(writer, source, offset, length, at);
}

} // namespace

void readExactly(const FileContents& source, std::uint64_t offset, char* buffer,
                 std::size_t length) {
    preadExactly(source.file->bytesFd, buffer, length, offset - source.file->bytesBase,
                 source.path);
}

void writeExactly(const SliceWriter& writer, const char* bytes, std::size_t length,
                  std::uint64_t at) {
    requireNotInterrupted(writer.path);
    writeAll(writer.fd, bytes, length, writer.sequential ? nullptr : &at, writer.path);
}

void putSlice(SliceWriter& writer, const FileSlice& slice, std::uint64_t at) {
    const FileContents& source = *slice.source;
    writer.end = std::max(writer.end, at + slice.length);
    if (!writer.keepsHoles || !source.file->mayHaveHoles || writer.sequential) {
        putData(writer, source, slice.offset, slice.length, at);
        return;
    }
    // Only the data regions are copied; what lies between them stays a hole.
    const std::uint64_t stop = slice.offset + slice.length;
    std::uint64_t position = slice.offset;
    while (position < stop) {
        const off_t data =
            posixCalls.lseek(source.file->bytesFd, static_cast<off_t>(position), SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            return; // a hole up to the end of the file
        }
        if (data < 0) {
            // No way to find the holes here: everything is data.
            putData(writer, source, position, stop - position, at + (position - slice.offset));
            return;
        }
        const auto dataStart = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), stop);
        if (dataStart >= stop) {
            return;
        }
        const off_t hole =
            posixCalls.lseek(source.file->bytesFd, static_cast<off_t>(dataStart), SEEK_HOLE);
        const std::uint64_t dataEnd =
            hole < 0 ? stop : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), stop);
        putData(writer, source, dataStart, dataEnd - dataStart, at + (dataStart - slice.offset));
        position = dataEnd;
    }
}

void copyPieces(SliceWriter& writer, int fromFd, std::uint64_t from, std::uint64_t length,
                std::uint64_t at, std::string_view fromPath) {
    flushPending(writer);
    if (!writer.buffer) {
        writer.buffer = std::make_unique_for_overwrite<char[]>(bufferCapacity);
    }
    writer.end = std::max(writer.end, at + length);
    const bool backwards = at > from && at < from + length;
    std::uint64_t done = 0;
    while (done < length) {
        const auto part =
            static_cast<std::size_t>(std::min<std::uint64_t>(bufferCapacity, length - done));
        const std::uint64_t offset = backwards ? length - done - part : done;
        preadExactly(fromFd, writer.buffer.get(), part, from + offset, fromPath);
        writeExactly(writer, writer.buffer.get(), part, at + offset);
        done += part;
    }
}

void finishSlices(SliceWriter& writer) {
    flushPending(writer);
    if (writer.keepsHoles && !writer.sequential) {
        struct stat info {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(writer.fd, &info); }) != 0) {
            raiseFileFailure(writer.path, errno);
        }
        if (static_cast<std::uint64_t>(info.st_size) < writer.end &&
            retryOnInterrupt([&] {
                return posixCalls.ftruncate(writer.fd, static_cast<off_t>(writer.end));
            }) != 0) {
            raiseFileFailure(writer.path, errno);
        }
    }
}

} // namespace byterange

// Moving slices into an output file on POSIX.
#include "fileio/posix/slice_writer_posix.h"

#include <algorithm>
#include <climits>
#include <new>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/read_plan.h"

namespace byterange {

namespace {

// The window pieces are read into: 1 MiB as a rule, 4 MiB where a list reorders many small
// pieces of a few MiB, so that each of their bytes is read once (one read of 4 MiB instead of
// one call per piece). Memory stays the same whatever the size of the files and the list.
constexpr ReadLimits readLimits{std::size_t{1} << 20, std::size_t{4} << 20, 8192};
// Pieces held back before they are read and written anyway: the plan's memory stays bounded.
constexpr std::size_t pendingLimit = 16384;
// The most one write moves: a signal that ends the run is looked for between two of them.
constexpr std::size_t writeLimit = std::size_t{4} << 20;
// Below this a kernel copy costs more in its call than it saves in copying.
constexpr std::uint64_t kernelCopyMinimum = std::uint64_t{64} << 10;
constexpr std::uint64_t blockSize = 4096;
// The most one kernel copy moves at a time: a signal that ends the run is looked for between
// two of them.
constexpr std::uint64_t kernelCopyPiece = std::uint64_t{4} << 20;

constexpr std::size_t hugePage = std::size_t{2} << 20;

// The window is mapped whole and its pages are put in place in one call, in huge pages where it
// is large enough: a page fault for every 4 KiB as the first read fills it costs more than the
// read itself (1024 of them for 4 MiB, measured on tmpfs: half the time of a reordering copy).
char* bufferOf(SliceWriter& writer, std::size_t size) {
    if (writer.bufferSize >= size) {
        return writer.buffer.get();
    }
    writer.buffer.reset();
    writer.bufferSize = 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    // Room to start at a huge page boundary; what lies outside the window is unmapped again.
    const bool huge = size >= hugePage;
    const std::size_t mapped = size + (huge ? hugePage : 0);
    void* start =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* bytes = static_cast<char*>(start);
    if (huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        auto* aligned = reinterpret_cast<char*>((address + hugePage - 1) & ~(hugePage - 1));
        if (aligned > bytes) {
            ::munmap(bytes, static_cast<std::size_t>(aligned - bytes));
        }
        ::munmap(aligned + size, static_cast<std::size_t>(bytes + mapped - (aligned + size)));
        bytes = aligned;
        ::madvise(bytes, size, MADV_HUGEPAGE);
    }
    writer.buffer = std::unique_ptr<char, UnmapWindow>(bytes, UnmapWindow{size});
    writer.bufferSize = size;
    // Where the system cannot (older kernels), the pages come one fault at a time as before.
    ::madvise(bytes, size, MADV_POPULATE_WRITE);
    return bytes;
}

// Writes the pieces, which follow one another in the output from `at`.
void writePieces(const SliceWriter& writer, iovec* pieces, int count, std::uint64_t at) {
    if (count == 1) {
        writeExactly(writer, static_cast<const char*>(pieces->iov_base), pieces->iov_len, at);
        return;
    }
    requireNotInterrupted(writer.path);
    while (count > 0) {
        const ssize_t put = retryOnInterrupt([&] {
            return posixCalls.pwritev(writer.fd, pieces, count,
                                      writer.sequential ? -1 : static_cast<off_t>(at));
        });
        if (put < 0) {
            raiseFileFailure(writer.path, errno);
        }
        if (put == 0) {
            // A write that takes nothing and names no error has run out of room.
            raiseFileFailure(writer.path, ENOSPC);
        }
        at += static_cast<std::uint64_t>(put);
        auto done = static_cast<std::size_t>(put);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
}

// Writes the held-back pieces from `first` to `end`, whose bytes are in the window, in runs
// that follow one another in the output.
void writeBatch(const SliceWriter& writer, const ReadPlan& plan, char* window, std::size_t first,
                std::size_t end) {
    iovec run[IOV_MAX];
    int count = 0;
    std::uint64_t runAt = 0;
    std::uint64_t runEnd = 0;
    std::size_t runBytes = 0;
    for (std::size_t i = first; i < end; ++i) {
        const auto length = static_cast<std::size_t>(writer.pending[i].length);
        if (length == 0) {
            continue;
        }
        const std::uint64_t at = writer.pendingAt[i];
        char* bytes = window + plan.windowAt[i];
        const bool follows = count > 0 && at == runEnd;
        if (follows &&
            static_cast<char*>(run[count - 1].iov_base) + run[count - 1].iov_len == bytes &&
            runBytes + length <= writeLimit) {
            run[count - 1].iov_len += length;
        } else {
            if (count > 0 && (!follows || count == IOV_MAX || runBytes + length > writeLimit)) {
                writePieces(writer, run, count, runAt);
                count = 0;
            }
            if (count == 0) {
                runAt = at;
                runBytes = 0;
            }
            run[count++] = {bytes, length};
        }
        runBytes += length;
        runEnd = at + length;
    }
    if (count > 0) {
        writePieces(writer, run, count, runAt);
    }
}

// Reads the held-back pieces as planned and writes them.
void writePending(SliceWriter& writer) {
    if (writer.pending.empty()) {
        return;
    }
    const ReadPlan plan = planReads(writer.pending, readLimits);
    char* window = bufferOf(writer, plan.windowSize);
    std::size_t first = 0;
    for (const ReadBatch& batch : plan.batches) {
        for (const ReadStretch& read : batch.reads) {
            readExactly(*read.source, read.offset, window + read.windowAt, read.length);
        }
        writeBatch(writer, plan, window, first, batch.endPiece);
        first = batch.endPiece;
    }
    writer.pending.clear();
    writer.pendingAt.clear();
}

void holdBack(SliceWriter& writer, const FileContents& source, std::uint64_t offset,
              std::uint64_t length, std::uint64_t at) {
    while (length > 0) {
        const std::uint64_t part = std::min<std::uint64_t>(length, readLimits.window);
        writer.pending.push_back({&source, offset, part});
        writer.pendingAt.push_back(at);
        offset += part;
        at += part;
        length -= part;
        if (writer.pending.size() == pendingLimit) {
            writePending(writer);
        }
    }
}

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
        writePending(writer);
        if (copyInKernel(writer, source, offset, length, at)) {
            return;
        }
    }
    holdBack(writer, source, offset, length, at);
}

} // namespace

void UnmapWindow::operator()(char* start) const noexcept {
    ::munmap(start, length);
}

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
    writePending(writer);
    const std::size_t bufferCapacity = readLimits.window;
    char* buffer = bufferOf(writer, bufferCapacity);
    writer.end = std::max(writer.end, at + length);
    const bool backwards = at > from && at < from + length;
    std::uint64_t done = 0;
    while (done < length) {
        const auto part =
            static_cast<std::size_t>(std::min<std::uint64_t>(bufferCapacity, length - done));
        const std::uint64_t offset = backwards ? length - done - part : done;
        preadExactly(fromFd, buffer, part, from + offset, fromPath);
        writeExactly(writer, buffer, part, at + offset);
        done += part;
    }
}

void finishSlices(SliceWriter& writer) {
    writePending(writer);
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

// The judge: reading a journal found on disk and its file, and giving one verdict.
#include "fileio/undo_judge.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fileio/undo_body.h"

namespace byterange::journal {

Verdict judgeHeader(NativeFile journal, const FileFacts& file, Header& header,
                    std::string_view journalPath) {
    const std::uint64_t length = lengthOf(journal, journalPath);
    // The first sector: the header, and where a journal was one sector, all of it.
    char first[wholeWrite] = {};
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(length, wholeWrite));
    readAt(journal, first, got, 0, journalPath);
    std::memcpy(&header, first, sizeof header);
    const std::uint64_t headerLength = headerLengthOf(header);
    if (headerLength < sizeof header) {
        std::memset(header.token, 0, sizeof header.token); // body bytes, not a token
    }
    // Void: its run changed nothing yet, or it was voided. The header is written whole or not at
    // all (it lies in one sector), after a body that is already on the disk, and a void journal
    // is empty or a sector of zeros: a header of zeros is void, one that holds anything else is
    // damage, whatever its first bytes are. An empty journal is void only where nothing says a
    // run was pending: it was cut.
    const std::size_t headerBytes = std::min<std::size_t>(got, headerLength);
    if (std::all_of(first, first + headerBytes, [](char byte) { return byte == 0; })) {
        return got == 0 && file.pendingMark ? Verdict::Damaged : Verdict::Void;
    }
    if (got >= sizeof magic &&
        std::memcmp(header.magic, olderWindowsMagic, sizeof olderWindowsMagic) == 0) {
        return Verdict::Older;
    }
    if (got < headerLength || !knownMagic(header.magic) ||
        header.headerChecksum != headerChecksumOf(header) ||
        header.bodyBytes > length - headerLength) {
        return Verdict::Damaged;
    }
    if (!sameIdentity(header.identity, file.identity)) {
        // Another file's journal under the same name, which the name's hash allows: not ours.
        return Verdict::Foreign;
    }
    // A journal named by a mark is that mark's run's only: a copy of the file, or a twin of
    // it on a copied disk, carries the mark of a run whose journal has gone on since.
    if (file.markToken != nullptr &&
        std::memcmp(header.token, file.markToken, sizeof header.token) != 0) {
        return Verdict::OtherRun;
    }
    // Where the identity does not last, a new file may have the old one's inode: the journal
    // is its file's only while the owner and the path it was opened by are the same. Otherwise
    // it may be another file, or this one by another name: neither applied nor dropped.
    if (file.identity.lasting == 0 &&
        (header.owner != file.owner || header.pathHash != file.pathHash)) {
        return Verdict::OtherName;
    }
    return Verdict::Ours;
}

Verdict judgeBody(NativeFile journal, Header& header, NativeFile file, const FileFacts& facts,
                  std::string_view journalPath, std::string_view path,
                  std::vector<Changed>* changed) {
    // A header that claims more than a run could have written for the file is damage too; one
    // whose sizes the file no longer has is stale.
    if (!readHeader(journal, header.oldSize, facts.device, header, journalPath) ||
        !wellFormed(journal, header, journalPath)) {
        return Verdict::Damaged;
    }
    const Left left = readHeader(journal, facts.size, facts.device, header, journalPath)
                          ? leftByItsRun(journal, header, file, facts.size, path, changed)
                          : Left::Foreign;
    switch (left) {
    case Left::Part:
        return Verdict::PlayBack;
    case Left::Complete:
        return Verdict::Complete;
    case Left::Foreign:
        break;
    }
    return Verdict::Stale;
}

// A journal's file may be longer than the journal: what follows it is not read.
bool readHeader(NativeFile fd, std::uint64_t currentSize, bool device, Header& header,
                std::string_view path) {
    const std::uint64_t length = lengthOf(fd, path);
    if (length < tokenlessHeaderLength) {
        return false;
    }
    // One read of the longer header; a tokenless one ends sooner, and what follows it is body.
    readAt(fd, &header, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof header)), 0,
           path);
    const std::uint64_t headerLength = headerLengthOf(header);
    if (length < headerLength) {
        return false;
    }
    if (headerLength < sizeof header) {
        std::memset(header.token, 0, sizeof header.token);
    }
    return fitsFile(header, length, currentSize, device);
}

bool wellFormed(NativeFile fd, const Header& header, std::string_view path) {
    BodyReader reader(fd, header, path);
    if (!reader.take(nullptr, header.capabilityLength)) {
        return false;
    }
    for (std::uint64_t i = 0; i < header.records; ++i) {
        Record record{};
        if (!reader.take(&record, sizeof record) || !plausible(record, header) ||
            !reader.take(nullptr, 4 * piecesOf(record.offset, record.newLength, header.oldSize)) ||
            !reader.take(nullptr, record.oldLength)) {
            return false;
        }
    }
    return reader.atEnd() && reader.sum == header.checksum;
}

// Compares every piece of every stretch, as far as it lies below the present size, with its
// old bytes (zeros past the old end) and with the checksum of its new ones. Each piece is
// judged on its own: a power loss may keep any of the sectors written since the last flush,
// and a growing write's bytes without its size. A piece that the present size cuts can be
// told old but not new; the run's writes and the kernel's write-back end on sector boundaries
// or at a stretch's end, so only another program leaves one that is neither.
Left leftByItsRun(NativeFile journalFd, const Header& header, NativeFile fd,
                  std::uint64_t currentSize, std::string_view path, std::vector<Changed>* changed) {
    BodyReader reader(journalFd, header, path);
    reader.take(nullptr, header.capabilityLength);
    const auto old = std::make_unique_for_overwrite<char[]>(chunk);
    const auto now = std::make_unique_for_overwrite<char[]>(chunk);
    // The checksums of one span's pieces, read from where they lie: a span of a chunk holds at
    // most one piece per sector, one more at either end and one where the old file ended.
    std::vector<std::uint32_t> sums(chunk / sectorSize + 3);
    bool complete = currentSize == header.newSize;
    for (std::uint64_t i = 0; i < header.records; ++i) {
        Record record{};
        reader.take(&record, sizeof record);
        const std::uint64_t sumsAt = reader.position();
        const std::uint64_t sumCount = piecesOf(record.offset, record.newLength, header.oldSize);
        reader.take(nullptr, 4 * sumCount);
        const std::uint64_t end = record.offset + record.length;
        const std::uint64_t savedEnd = record.offset + record.oldLength;
        std::uint64_t piece = 0;
        // A piece that shows all its old bytes needs nothing written back.
        Changed touched{end, record.offset};
        for (std::uint64_t at = record.offset; at < end;) {
            const std::uint64_t stop = spanEnd(at, end);
            const auto length = static_cast<std::size_t>(stop - at);
            const auto savedLength =
                static_cast<std::size_t>(at < savedEnd ? std::min(stop, savedEnd) - at : 0);
            reader.take(old.get(), savedLength);
            std::memset(old.get() + savedLength, 0, length - savedLength);
            const auto present =
                static_cast<std::size_t>(at < currentSize ? std::min(stop, currentSize) - at : 0);
            readAt(fd, now.get(), present, at, path);
            const std::uint64_t first = piece;
            if (piece < sumCount) {
                const auto count = static_cast<std::size_t>(
                    std::min(sumCount - piece, piecesOf(at, stop - at, header.oldSize)));
                readAt(journalFd, sums.data(), 4 * count, sumsAt + 4 * piece, path);
            }
            for (std::uint64_t from = at; from < stop; ++piece) {
                const std::uint64_t to = pieceEnd(from, stop, header.oldSize);
                const auto within = static_cast<std::size_t>(from - at);
                const char* bytes = now.get() + within;
                const auto shown = static_cast<std::size_t>(
                    from < currentSize ? std::min(to, currentSize) - from : 0);
                const bool isOld = std::memcmp(bytes, old.get() + within, shown) == 0;
                // A tail that was cut off reads as zeros where its sector outlived the cut.
                const bool isNew =
                    piece < sumCount
                        ? shown == to - from && addToChecksum(0, bytes, shown) ==
                                                    sums[static_cast<std::size_t>(piece - first)]
                        : std::all_of(bytes, bytes + shown, [](char c) { return c == 0; });
                if (!isOld && !isNew) {
                    return Left::Foreign;
                }
                if (!isOld || shown != to - from) {
                    touched.from = std::min(touched.from, from);
                    touched.to = std::max(touched.to, to);
                }
                complete = complete && isNew;
                from = to;
            }
            at = stop;
        }
        if (changed != nullptr) {
            changed->push_back(touched.from < touched.to ? touched
                                                         : Changed{record.offset, record.offset});
        }
    }
    return complete ? Left::Complete : Left::Part;
}

} // namespace byterange::journal

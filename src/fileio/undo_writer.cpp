// Writing a journal, the header last.
#include "fileio/undo_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace byterange::journal {

namespace {

// Writes the journal's body in order through a bounded buffer, summing it as it goes. Every
// write but the last is one whole chunk, whose own sum is kept for the run's rollback.
struct BodyWriter {
    NativeFile fd;
    std::string_view path;
    std::vector<std::uint32_t>& chunkSums;
    std::uint64_t at = sizeof(Header);
    std::uint32_t sum = 0;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk);
    std::size_t used = 0;

    void flush() {
        stopIfInterrupted(path);
        writeAt(fd, buffer.get(), used, at, path);
        noteWritten(buffer.get(), used);
        at += used;
        used = 0;
    }
    void noteWritten(const char* bytes, std::size_t length) {
        const std::uint32_t own = addToChecksum(0, bytes, length);
        sum = combineChecksums(sum, own, length);
        chunkSums.push_back(own);
    }
    // Room for one more byte at least; returns where it goes.
    char* room() {
        if (used == chunk) {
            flush();
        }
        return buffer.get() + used;
    }
    void put(const void* bytes, std::size_t length) {
        const auto* from = static_cast<const char*>(bytes);
        while (length > 0) {
            char* to = room();
            const std::size_t part = std::min(length, chunk - used);
            std::memcpy(to, from, part);
            used += part;
            from += part;
            length -= part;
        }
    }
};

} // namespace

std::vector<Record> recordsOf(std::span<const Stretch> stretches, std::uint64_t oldSize,
                              std::uint64_t newSize) {
    std::vector<Record> records;
    for (const Stretch& stretch : stretches) {
        const std::uint64_t saved =
            stretch.at < oldSize ? std::min(stretch.length, oldSize - stretch.at) : 0;
        records.push_back({stretch.at, stretch.length, saved, stretch.length});
    }
    if (newSize < oldSize) {
        records.push_back({newSize, oldSize - newSize, oldSize - newSize, 0});
    }
    return records;
}

Header writeJournal(NativeFile journal, NativeFile oldFile, std::span<const Stretch> stretches,
                    const Header& start, const std::string& capabilities, std::string_view path,
                    std::string_view journalPath, std::vector<std::uint32_t>& chunkSums) {
    Header header = start;
    const std::vector<Record> records = recordsOf(stretches, header.oldSize, header.newSize);
    chunkSums.clear();
    BodyWriter writer{journal, journalPath, chunkSums};
    writer.put(capabilities.data(), capabilities.size());
    // The new bytes are read a span at a time, at most one chunk, for their checksums.
    std::uint64_t longest = 0;
    for (const Record& record : records) {
        longest = std::max(longest, record.newLength);
    }
    const auto span = std::make_unique_for_overwrite<char[]>(
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, longest)));
    for (std::size_t index = 0; index < records.size(); ++index) {
        const Record& record = records[index];
        writer.put(&record, sizeof record);
        // Checksums of the new bytes, piece by piece.
        if (record.newLength > 0) {
            const Stretch& source = stretches[index];
            const std::uint64_t end = record.offset + record.newLength;
            for (std::uint64_t at = record.offset; at < end;) {
                const std::uint64_t stop = spanEnd(at, end);
                // Nothing is written yet: every source, this file included, still holds the
                // bytes the stretch will write.
                stopIfInterrupted(path);
                readAt(source.source, span.get(), static_cast<std::size_t>(stop - at),
                       source.sourceAt + (at - record.offset), source.sourcePath);
                for (std::uint64_t from = at; from < stop;) {
                    const std::uint64_t to = pieceEnd(from, stop, header.oldSize);
                    const std::uint32_t sum = addToChecksum(0, span.get() + (from - at),
                                                            static_cast<std::size_t>(to - from));
                    writer.put(&sum, sizeof sum);
                    from = to;
                }
                at = stop;
            }
        }
        // The old bytes.
        for (std::uint64_t done = 0; done < record.oldLength;) {
            char* room = writer.room();
            const auto part = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk - writer.used, record.oldLength - done));
            readAt(oldFile, room, part, record.offset + done, path);
            writer.used += part;
            done += part;
        }
    }
    const bool inOneWrite =
        writer.at == sizeof(Header) && sizeof(Header) + writer.used <= wholeWrite;
    std::string whole;
    if (inOneWrite) {
        whole.assign(writer.buffer.get(), writer.used);
        writer.noteWritten(whole.data(), whole.size());
        writer.at += writer.used;
        writer.used = 0;
    } else {
        writer.flush();
    }
    header.records = records.size();
    header.bodyBytes = writer.at - sizeof(Header);
    header.checksum = 0;
    header.headerChecksum = 0;
    const std::uint32_t headerSum = addToChecksum(0, &header, sizeof header);
    header.checksum = combineChecksums(headerSum, writer.sum, header.bodyBytes);
    header.headerChecksum = headerChecksumOf(header);
    if (inOneWrite) {
        // A whole sector: the void journal this overwrites is one too, so the journal's size
        // does not change and its flush commits nothing but the sector.
        whole.insert(0, reinterpret_cast<const char*>(&header), sizeof header);
        whole.resize(wholeWrite, '\0');
        writeAt(journal, whole.data(), whole.size(), 0, journalPath);
    } else {
        // The body, in pieces that a signal may stop between, then its header.
        flushStretch(journal, 0, writer.at, journalPath);
        stopIfInterrupted(path);
        flushData(journal, journalPath);
        writeAt(journal, &header, sizeof header, 0, journalPath);
    }
    // The journal's name is there already: its bytes, and its size, are enough.
    flushData(journal, journalPath);
    return header;
}

} // namespace byterange::journal

// The one playback of a journal, and its voiding.
#include "fileio/undo_playback.h"

#include <algorithm>
#include <memory>

#include "console/failure.h"
#include "fileio/undo_body.h"

namespace byterange::journal {

namespace {

// How many bytes written back are sent to the disk at once.
constexpr std::uint64_t sendPiece = std::uint64_t{4} << 20;

} // namespace

void playBack(NativeFile journal, const Header& header, NativeFile file, std::string_view path,
              bool bytesToo, const OwnJournal* own, const std::vector<Changed>* changed) {
    BodyReader reader(journal, header, path);
    reader.summing = false;
    if (own != nullptr) {
        reader.chunkSums = &own->chunkSums;
    }
    // Only a run's own journal can fail here: one found on disk was checked whole before.
    auto checked = [&](bool read) {
        if (!read) {
            const std::string_view named = own != nullptr ? own->journalPath : path;
            throw Failure(FailureKind::File,
                          std::string(named) +
                              ": journal damaged; the file was not wholly rolled back");
        }
    };
    std::string capabilities(header.capabilityLength, '\0');
    checked(reader.take(capabilities.data(), capabilities.size()));
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    // The old bytes start on their way to the disk as they are written back, so that the
    // flush at the end waits only for the last of them: a stopped run ends sooner.
    std::uint64_t unsentFrom = 0;
    auto sendOn = [&](std::uint64_t to) {
        if (to - unsentFrom >= sendPiece) {
            startWriteBack(file, unsentFrom, to - unsentFrom);
            unsentFrom = to;
        }
    };
    const bool all = own == nullptr || own->all;
    const std::uint64_t reached = all ? header.records : own->records;
    for (std::uint64_t i = 0; i < reached && bytesToo; ++i) {
        Record record{};
        checked(reader.take(&record, sizeof record));
        checked(reader.skip(4 * piecesOf(record.offset, record.newLength, header.oldSize)));
        // Of the last record reached, only what the run wrote; the rest still holds old bytes.
        std::uint64_t first = 0;
        std::uint64_t last = record.oldLength;
        auto within = [&](std::uint64_t at) {
            return std::clamp(at, record.offset, record.offset + record.oldLength) - record.offset;
        };
        if (!all && i + 1 == reached) {
            first = within(own->from);
            last = std::max(first, within(own->to));
        } else if (changed != nullptr && i < changed->size()) {
            first = within((*changed)[i].from);
            last = std::max(first, within((*changed)[i].to));
        }
        checked(reader.skip(first));
        unsentFrom = record.offset + first;
        for (std::uint64_t done = first; done < last;) {
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, last - done));
            checked(reader.take(buffer.get(), part));
            writeAt(file, buffer.get(), part, record.offset + done, path);
            done += part;
            sendOn(record.offset + done);
        }
        if (i + 1 < reached) {
            checked(reader.skip(record.oldLength - last));
        }
    }
    putBackSizeAndMetadata(file, header, std::move(capabilities), bytesToo, path);
}

void voidJournal(NativeFile journal, std::string_view journalPath) {
    const std::uint64_t length = lengthOf(journal, journalPath);
    static constexpr char zeros[wholeWrite] = {};
    // A journal of one sector becomes a sector of zeros; a larger one gets a header of zeros,
    // which one write, in one sector, makes void, and is cut to nothing once its file's mark is
    // gone (releaseJournal): an empty journal beside a mark is never taken as void.
    const std::uint64_t zeroed = length <= wholeWrite ? length : sizeof(Header);
    if (zeroed > 0) {
        writeAt(journal, zeros, static_cast<std::size_t>(zeroed), 0, journalPath);
    }
}

void releaseJournal(NativeFile journal, std::string_view journalPath) {
    if (lengthOf(journal, journalPath) > wholeWrite) {
        cutTo(journal, 0, journalPath);
    }
}

bool voidAlready(NativeFile journal, std::uint64_t length, std::string_view journalPath) {
    if (length > wholeWrite) {
        return false;
    }
    char bytes[wholeWrite];
    const auto size = static_cast<std::size_t>(length);
    readAt(journal, bytes, size, 0, journalPath);
    return std::all_of(bytes, bytes + size, [](char byte) { return byte == 0; });
}

void noteWrite(OwnJournal& own, std::uint64_t record, std::uint64_t from, std::uint64_t to) {
    if (own.records != record) {
        own.records = record;
        own.from = from;
        own.to = to;
    } else {
        own.from = std::min(own.from, from);
        own.to = std::max(own.to, to);
    }
}

} // namespace byterange::journal

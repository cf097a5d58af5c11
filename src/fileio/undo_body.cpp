// Reading a journal's body in order, a chunk at a time.
#include "fileio/undo_body.h"

#include <algorithm>
#include <cstring>

namespace byterange::journal {

// Streams the body through one buffer: take refills it a chunk at a time, summing or checking each
// chunk as it arrives, and skip jumps ahead, then lets take read into the chunk it lands in. The
// running sum begins with the header, its two checksum fields zeroed, over the length that header
// really has.
BodyReader::BodyReader(NativeFile journalFd, const Header& header, std::string_view shownAs)
    : fd(journalFd), path(shownAs), start(headerLengthOf(header)), end(start + header.bodyBytes),
      at(start) {
    Header unsummed = header;
    unsummed.checksum = 0;
    unsummed.headerChecksum = 0;
    sum = addToChecksum(0, &unsummed, static_cast<std::size_t>(start));
}

bool BodyReader::take(void* out, std::uint64_t length) {
    auto* bytes = static_cast<char*>(out);
    while (length > 0) {
        if (used == have) {
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - at));
            if (part == 0) {
                return false;
            }
            readAt(fd, buffer.get(), part, at, path);
            if (summing) {
                sum = addToChecksum(sum, buffer.get(), part);
            }
            if (chunkSums != nullptr) {
                // Refills start a whole number of chunks past start, as only the body's last chunk
                // can be short, so this division is exact.
                const std::uint64_t index = (at - start) / chunk;
                if (index >= chunkSums->size() ||
                    addToChecksum(0, buffer.get(), part) != (*chunkSums)[index]) {
                    return false;
                }
            }
            at += part;
            have = part;
            used = 0;
        }
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(length, have - used));
        // With a null out the bytes are passed over, yet still summed or checked.
        if (bytes != nullptr) {
            std::memcpy(bytes, buffer.get() + used, part);
            bytes += part;
        }
        used += part;
        length -= part;
    }
    return true;
}

bool BodyReader::skip(std::uint64_t length) {
    const std::uint64_t buffered = std::min<std::uint64_t>(length, have - used);
    used += static_cast<std::size_t>(buffered);
    if (length == buffered) {
        return true;
    }
    const std::uint64_t target = at + (length - buffered);
    if (target > end) {
        return false;
    }
    // Back to the start of the chunk holding target, since a chunk's sum needs all its bytes: for
    // a target 2.5 chunks in, reading resumes at 2 and take drops the half.
    at = start + (target - start) / chunk * chunk;
    have = 0;
    used = 0;
    return take(nullptr, target - at);
}

} // namespace byterange::journal

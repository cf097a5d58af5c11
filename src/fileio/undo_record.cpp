// The undo record's geometry, names and checks that need no file: what the writer, the judge
// and the playback share on every platform.
#include "fileio/undo_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace byterange::journal {

namespace {

// CRC-32 arithmetic modulo its polynomial (reflected), for appending a stretch's sum to
// another's without reading the first stretch again.
constexpr std::uint32_t polynomial = 0xedb88320;

// a(x) * b(x) modulo the polynomial.
std::uint32_t multiplyModulo(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = std::uint32_t{1} << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ polynomial : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial: what a sum is multiplied by to move it `bytes` on.
std::uint32_t shiftBy(std::uint64_t bytes) {
    std::uint32_t power = std::uint32_t{1} << 31;  // x^0
    std::uint32_t square = std::uint32_t{1} << 23; // x^8: one byte
    for (; bytes != 0; bytes >>= 1) {
        if ((bytes & 1) != 0) {
            power = multiplyModulo(power, square);
        }
        square = multiplyModulo(square, square);
    }
    return power;
}

} // namespace

std::uint32_t combineChecksums(std::uint32_t first, std::uint32_t second,
                               std::uint64_t secondLength) {
    return multiplyModulo(first, shiftBy(secondLength)) ^ second;
}

std::uint64_t headerLengthOf(const Header& header) {
    return std::memcmp(header.magic, tokenlessMagic, sizeof tokenlessMagic) == 0
               ? tokenlessHeaderLength
               : sizeof(Header);
}

bool knownMagic(const char (&found)[8]) {
    return std::memcmp(found, magic, sizeof magic) == 0 ||
           std::memcmp(found, tokenlessMagic, sizeof tokenlessMagic) == 0;
}

std::uint32_t headerChecksumOf(const Header& header) {
    Header unsummed = header;
    unsummed.headerChecksum = 0;
    return addToChecksum(0, &unsummed, static_cast<std::size_t>(headerLengthOf(header)));
}

std::string markBytes(std::uint32_t user, const std::uint8_t (&token)[16],
                      const std::string& journal) {
    MarkHead head{};
    std::memcpy(head.magic, markMagic, sizeof markMagic);
    head.user = user;
    head.journalLength = static_cast<std::uint32_t>(journal.size());
    std::memcpy(head.token, token, sizeof token);
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
    return bytes += journal;
}

Mark markOf(std::string_view bytes) {
    Mark mark;
    if (bytes.size() == sizeof mark.user) {
        mark.kind = Mark::UserOnly;
        std::memcpy(&mark.user, bytes.data(), sizeof mark.user);
        return mark;
    }
    MarkHead head{};
    if (bytes.size() < sizeof head) {
        return mark;
    }
    std::memcpy(&head, bytes.data(), sizeof head);
    const std::string_view journal = bytes.substr(sizeof head);
    // Only an absolute path of a journal, whole and with nothing after it.
    if (std::memcmp(head.magic, markMagic, sizeof markMagic) != 0 ||
        head.journalLength != journal.size() || journal.empty() || journal.front() != '/' ||
        journal.size() > markPathLimit || std::any_of(journal.begin(), journal.end(), [](char c) {
            // Shown in messages: no control characters, which a terminal would act on.
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        return mark;
    }
    mark.kind = Mark::Current;
    mark.user = head.user;
    std::memcpy(mark.token, head.token, sizeof head.token);
    mark.journal = journal;
    return mark;
}

std::uint32_t replacementChecksumOf(const Replacement& record) {
    Replacement unsummed = record;
    unsummed.checksum = 0;
    return addToChecksum(0, &unsummed, sizeof unsummed);
}

bool wholeReplacement(const Replacement& record, std::uint64_t length) {
    auto ended = [](const char* text, std::size_t room) {
        return std::memchr(text, '\0', room) != nullptr;
    };
    return length == sizeof(Replacement) &&
           std::memcmp(record.magic, replacementMagic, sizeof replacementMagic) == 0 &&
           replacementChecksumOf(record) == record.checksum &&
           ended(record.folder, sizeof record.folder) &&
           ended(record.hidden, sizeof record.hidden) &&
           ended(record.names[0], sizeof record.names[0]) &&
           ended(record.names[1], sizeof record.names[1]);
}

std::uint64_t hashOf(const void* bytes, std::size_t length) {
    std::uint64_t hash = 0xcbf29ce484222325; // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<const std::uint8_t*>(bytes)[i]) * 0x100000001b3;
    }
    return hash;
}

std::string nameOf(const Identity& identity, bool device) {
    char name[128];
    if (device) {
        std::snprintf(name, sizeof name, "device-%llx",
                      static_cast<unsigned long long>(identity.inode));
    } else {
        std::snprintf(name, sizeof name, "%016llx-%llx",
                      static_cast<unsigned long long>(hashOf(&identity, sizeof identity)),
                      static_cast<unsigned long long>(identity.inode));
    }
    return name;
}

bool sameIdentity(const Identity& one, const Identity& other) {
    return std::memcmp(&one, &other, sizeof one) == 0;
}

std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t end, std::uint64_t oldSize) {
    const std::uint64_t stop = std::min(end, (at / sectorSize + 1) * sectorSize);
    return at < oldSize ? std::min(stop, oldSize) : stop;
}

std::uint64_t piecesOf(std::uint64_t offset, std::uint64_t length, std::uint64_t oldSize) {
    if (length == 0) {
        return 0;
    }
    const std::uint64_t end = offset + length;
    const std::uint64_t sectors = (end - 1) / sectorSize - offset / sectorSize + 1;
    const bool split = offset < oldSize && oldSize < end && oldSize % sectorSize != 0;
    return sectors + (split ? 1 : 0);
}

std::uint64_t spanEnd(std::uint64_t at, std::uint64_t end) {
    return std::min(end, (at + chunk) / sectorSize * sectorSize);
}

bool plausible(const Record& record, const Header& header) {
    const std::uint64_t top = std::max(header.oldSize, header.newSize);
    const std::uint64_t saved = record.offset < header.oldSize
                                    ? std::min(record.length, header.oldSize - record.offset)
                                    : 0;
    return record.length > 0 && record.offset <= top && record.length <= top - record.offset &&
           record.oldLength == saved &&
           (record.newLength == record.length || (record.newLength == 0 && saved == record.length));
}

bool fitsFile(const Header& header, std::uint64_t length, std::uint64_t currentSize, bool device) {
    // The largest size a file may have: 4294967295 itself stands for "no size".
    constexpr std::uint64_t sizeLimit = 4294967295u;
    const std::uint64_t headerLength = headerLengthOf(header);
    if (length < headerLength || !knownMagic(header.magic) ||
        header.bodyBytes > length - headerLength || header.oldSize >= sizeLimit ||
        header.newSize >= sizeLimit || header.capabilityLength > capabilityLimit) {
        return false;
    }
    // The file's size lies between its old and its new one, or the journal is not its own.
    const std::uint64_t low = std::min(header.oldSize, header.newSize);
    const std::uint64_t top = std::max(header.oldSize, header.newSize);
    if (currentSize < low || currentSize > top || (device && low != top)) {
        return false;
    }
    // At most one record per byte of the file and a tail; each saves at most the old file,
    // and four bytes for each sector it touches, plus one at either end, and one record is
    // split where the old file ended.
    const std::uint64_t records = std::min<std::uint64_t>(header.records, top + 1);
    const std::uint64_t largest = header.capabilityLength + records * (sizeof(Record) + 8) +
                                  header.oldSize + 4 * (top / sectorSize + 2);
    return header.records == records && header.bodyBytes <= largest;
}

} // namespace byterange::journal

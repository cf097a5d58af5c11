// Checks of one range piece, shared by the copy and patch commands.
#include "commands/range_piece.h"

#include <algorithm>
#include <optional>

#include "commands/value_syntax.h"
#include "console/console.h"

namespace byterange {

void writeOutOfRange(std::uint32_t sourceSize, const RangePiece& piece) {
    writeLine({"Error: out of range. filesize=", sourceSize, " st=", piece.st, " ed=", piece.ed});
}

namespace {

// The ends of a piece that is well formed and in order.
std::optional<RangePiece> wellFormedPiece(std::string_view piece) {
    const auto parts = splitList(piece, "-");
    // Exactly one "-" is accepted: "5" splits into one part, "1-2-3" into three and an empty piece
    // into none.
    if (parts.size() != 2) {
        return std::nullopt;
    }
    const auto st = valueIfWellFormed(parts[0]);
    const auto ed = valueIfWellFormed(parts[1]);
    if (!st || !ed || *st > *ed) {
        return std::nullopt;
    }
    return RangePiece{0, *st, *ed};
}

} // namespace

BytesAsked bytesAskedOf(std::string_view range) {
    // `first` starts at `wholeFile` so that the first usable start replaces it through `min`.
    BytesAsked asked{wholeFile, 0};
    for (const std::string_view piece : splitList(range, ",")) {
        // Bad pieces are passed over without a word; `checkRangePiece` reports them later, in list
        // order.
        if (const auto ends = wellFormedPiece(piece)) {
            asked.first = std::min(asked.first, std::uint64_t{ends->st});
            // Widened before adding 1, so an end of 4294967295 does not wrap. For "10-19,5-7" the
            // result is first 5, end 20.
            asked.end = std::max(asked.end, std::uint64_t{ends->ed} + 1);
        }
    }
    // With no usable piece `end` is still 0, which pulls `first` down to 0 and leaves an empty
    // request.
    asked.first = std::min(asked.first, asked.end);
    return asked;
}

BytesAsked bytesAskedOf(std::string_view range, std::string_view value) {
    const auto pieces = splitList(range, ",");
    const auto offsets = splitList(value, ",");
    BytesAsked asked{0, 0};
    // The lists may differ in length here, because `patchCommand` compares their counts only after
    // it has read the destination.
    for (std::size_t i = 0; i < pieces.size() && i < offsets.size(); ++i) {
        const auto ends = wellFormedPiece(pieces[i]);
        const auto offset = valueIfWellFormed(offsets[i]);
        if (ends && offset) {
            // Offset 100 with piece 10-19 reaches 100 + 19 - 10 + 1 = 110. The sum is 64-bit from
            // its first term, so a high offset cannot wrap.
            asked.end = std::max(asked.end, std::uint64_t{*offset} + ends->ed - ends->st + 1);
        }
    }
    return asked;
}

RangePiece checkRangePiece(std::string_view piece, std::uint32_t sourceSize,
                           const RangeStatuses& statuses) {
    RangePiece result;
    const auto parts = splitList(piece, "-");
    if (parts.size() != 2) {
        writeLine({"Error: illigal format range:", piece});
        result.status = statuses.malformed;
        return result;
    }
    // Both ends are converted before the trace line is written, so a value that throws leaves no
    // trace line for its piece.
    result.st = parseValue(parts[0]);
    result.ed = parseValue(parts[1]);
    writeLine({"st=", result.st, " ed=", result.ed});
    if (result.st > result.ed) {
        writeLine({"Error: must range st-ed st<ed. st=", result.st, " ed=", result.ed});
        result.status = statuses.disordered;
        return result;
    }
    // ed + 1 in 64 bits: an ed of 4294967295 must not wrap to 0 and pass.
    if (result.st >= sourceSize || std::uint64_t{result.ed} + 1 > sourceSize) {
        // `ed` is inclusive: with a source of 10 bytes, 0-9 passes and 0-10 ends up here.
        writeOutOfRange(sourceSize, result);
        result.status = statuses.outOfSource;
    }
    return result;
}

} // namespace byterange

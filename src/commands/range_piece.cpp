// Checks of one range piece, shared by the copy and patch commands.
#include "commands/range_piece.h"

#include "commands/value_syntax.h"
#include "console/console.h"

namespace byterange {

void writeOutOfRange(std::uint32_t sourceSize, const RangePiece& piece) {
    writeLine({"Error: out of range. filesize=", sourceSize, " st=", piece.st, " ed=", piece.ed});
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
        writeOutOfRange(sourceSize, result);
        result.status = statuses.outOfSource;
    }
    return result;
}

} // namespace byterange

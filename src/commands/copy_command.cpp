// The copy command: cuts byte ranges out of a source file and writes them, joined in the
// order given, to a new or replaced output file. The output is described as slices of the
// source and only written once every piece has passed its checks.
#include <vector>

#include "commands/command_echo.h"
#include "commands/commands.h"
#include "commands/range_piece.h"
#include "commands/value_syntax.h"
#include "fileio/file_access.h"

namespace byterange {

int copyCommand(ArgumentList arguments) {
    writeEchoLines("Run: copy arg=", arguments);
    if (!hasArgumentCount(arguments, 3)) {
        return -1;
    }
    const std::string_view srcfile = arguments[0];
    const std::string_view range = arguments[1];
    const std::string_view dstfile = arguments[2];

    if (!fileExists(srcfile)) {
        writeLine({"Error: srcfile ", srcfile, " is not found."});
        return -3;
    }
    const FileContents source = readWholeFile(srcfile, bytesAskedOf(range));

    std::vector<FileSlice> output;
    for (const std::string_view piece : splitList(range, ",")) {
        const RangePiece checked = checkRangePiece(piece, source.size, {-2, -4, -5});
        if (checked.status != 0) {
            return checked.status;
        }
        output.push_back({&source, checked.st, std::uint64_t{checked.ed} - checked.st + 1});
    }
    writeWholeFile(dstfile, output);
    return 0;
}

} // namespace byterange

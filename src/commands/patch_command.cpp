// The patch command: copies byte ranges of a source file into an existing destination file,
// each at an offset of its own, and rewrites the destination with its length unchanged. The
// bytes always come from the files as they were read, also when both name one file.
#include "commands/command_echo.h"
#include "commands/commands.h"
#include "commands/range_piece.h"
#include "commands/slice_overlay.h"
#include "commands/value_syntax.h"
#include "fileio/file_access.h"

namespace byterange {

int patchCommand(ArgumentList arguments) {
    writeEchoLines("Run: patch arg=", arguments);
    if (!hasArgumentCount(arguments, 4)) {
        return -1;
    }
    const std::string_view srcfile = arguments[0];
    const std::string_view range = arguments[1];
    const std::string_view dstfile = arguments[2];
    const std::string_view value = arguments[3];

    if (!fileExists(srcfile)) {
        writeLine({"Error: srcfile ", srcfile, " is not found."});
        return -3;
    }
    const FileContents source = readWholeFile(srcfile, bytesAskedOf(range));
    if (!fileExists(dstfile)) {
        writeLine({"Error: dstfile ", dstfile, " is not found."});
        return -3;
    }
    const FileContents destination = readWholeFile(dstfile, bytesAskedOf(range, value));

    const auto pieces = splitList(range, ",");
    const auto offsets = splitList(value, ",");
    if (pieces.size() != offsets.size()) {
        writeLine({"Error: Don't match ranges:", range, " and offsets:", value});
        return -4;
    }

    SliceOverlay result = overlayOf(destination);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const RangePiece checked = checkRangePiece(pieces[i], source.size, {-2, -5, -6});
        if (checked.status != 0) {
            return checked.status;
        }
        const std::uint32_t offset = parseValue(offsets[i]);
        const std::uint64_t length = std::uint64_t{checked.ed} - checked.st + 1;
        // The line shows the source size, as the source bounds test does; the destination
        // is never extended.
        if (offset + length > destination.size) {
            writeOutOfRange(source.size, checked);
            return -7;
        }
        placeSlice(result, offset, {&source, checked.st, length});
    }
    writeWholeFile(dstfile, overlaySlices(result));
    return 0;
}

} // namespace byterange

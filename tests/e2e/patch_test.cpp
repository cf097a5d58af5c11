// End-to-end tests of the patch command: every status with its lines, and the files after.
#include <gtest/gtest.h>

#include "e2e/command_case.h"
#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

// Checks the patch command from start to finish: each case gives a command line, the files to
// begin with, and the text, status and files expected afterwards. The cases in the table share one
// pair of ten-byte files, and small helpers build the expected echo and the patched destination
// from them, so a row states only what is particular to it. Rows reach checkCommandCase as test
// parameters. The one test outside the table calls it directly, because its source and destination
// are the same file.
class Patch : public ::testing::TestWithParam<CommandCase> {};

// GoogleTest runs this body once per row, under names such as
// Statuses/Patch.PrintsExitsAndLeavesFiles/OnePiece. The last part is the row's name, so names
// must be unique and hold only letters, digits and underscores.
TEST_P(Patch, PrintsExitsAndLeavesFiles) {
    checkCommandCase(GetParam());
}

// Letters here and digits in the destination make each byte tell its file and its offset: "g" can
// only be source byte 6, and "6" only destination byte 6.
const std::string src = countingBytes(10, 'a'); // "abcdefghij"
const std::string dst = countingBytes(10, '0'); // "0123456789"
// Copies both strings, so it must stay below them: globals in one file are initialised in the
// order they are defined.
const Files files = {{"src.bin", src}, {"dst.bin", dst}};

// Gives the first two lines of output, each ended by a line feed, so a row can append its "st="
// and "Error:" lines directly. The count 4 and both file names are fixed, so rows with three
// arguments or a missing file write these lines out themselves.
std::string echo(const std::string& range, const std::string& value) {
    return lines(
        {"Run: patch arg=4", "[\"src.bin\", \"" + range + "\", \"dst.bin\", \"" + value + "\"]"});
}

Files withDestination(const std::string& bytes) {
    Files after = files;
    after["dst.bin"] = bytes;
    return after;
}

// Ranges include both ends. In LaterPieceWins, "abcd" at 2 gives "01abcd6789", then "gh" at 3
// covers "bc" and gives "01aghd6789". Four bytes at offset 6 end exactly at 10, the destination's
// size; at 7 they would need 11, hence -7. Offset 4294967295 plus one byte is 0 in 32-bit
// arithmetic, so a bounds check on a wrapped sum would let it through. The "st=" lines ahead of an
// error show how far the pieces got: in Malformed, 0-1 is traced before 7 is refused.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Patch,
    ::testing::Values(
        CommandCase{"OnePiece",
                    {"patch", "src.bin", "0-3", "dst.bin", "6"},
                    files,
                    echo("0-3", "6") + "st=0 ed=3\n",
                    0,
                    withDestination("012345abcd")},
        CommandCase{"HexadecimalOffset",
                    {"patch", "src.bin", "$0-$1", "dst.bin", "$8"},
                    files,
                    echo("$0-$1", "$8") + "st=0 ed=1\n",
                    0,
                    withDestination("01234567ab")},
        CommandCase{"LaterPieceWins",
                    {"patch", "src.bin", "0-3,6-7", "dst.bin", "2,3"},
                    files,
                    echo("0-3,6-7", "2,3") + "st=0 ed=3\nst=6 ed=7\n",
                    0,
                    withDestination("01aghd6789")},
        CommandCase{"NoPiecesRewritesUnchanged",
                    {"patch", "src.bin", "", "dst.bin", ""},
                    files,
                    echo("", ""),
                    0},
        CommandCase{"ThreeArguments",
                    {"patch", "src.bin", "0-1", "dst.bin"},
                    files,
                    lines({"Run: patch arg=3", R"(["src.bin", "0-1", "dst.bin"])",
                           R"(Error: illigal parameter["src.bin", "0-1", "dst.bin"])"}),
                    -1},
        CommandCase{"MissingSource",
                    {"patch", "nothere", "0-1", "dst.bin", "0"},
                    files,
                    lines({"Run: patch arg=4", R"(["nothere", "0-1", "dst.bin", "0"])",
                           "Error: srcfile nothere is not found."}),
                    -3},
        CommandCase{"MissingDestination",
                    {"patch", "src.bin", "0-1", "nothere", "0"},
                    files,
                    lines({"Run: patch arg=4", R"(["src.bin", "0-1", "nothere", "0"])",
                           "Error: dstfile nothere is not found."}),
                    -3},
        CommandCase{"CountsDiffer",
                    {"patch", "src.bin", "0-1,2-3", "dst.bin", "5"},
                    files,
                    echo("0-1,2-3", "5") + "Error: Don't match ranges:0-1,2-3 and offsets:5\n",
                    -4},
        CommandCase{"EmptyRangeWithOffset",
                    {"patch", "src.bin", "", "dst.bin", "5"},
                    files,
                    echo("", "5") + "Error: Don't match ranges: and offsets:5\n",
                    -4},
        CommandCase{"Malformed",
                    {"patch", "src.bin", "0-1,7", "dst.bin", "0,1"},
                    files,
                    echo("0-1,7", "0,1") + "st=0 ed=1\nError: illigal format range:7\n",
                    -2},
        CommandCase{"Disordered",
                    {"patch", "src.bin", "5-2", "dst.bin", "0"},
                    files,
                    echo("5-2", "0") + "st=5 ed=2\nError: must range st-ed st<ed. st=5 ed=2\n",
                    -5},
        CommandCase{"BeyondTheSource",
                    {"patch", "src.bin", "8-10", "dst.bin", "0"},
                    files,
                    echo("8-10", "0") + "st=8 ed=10\nError: out of range. filesize=10 st=8 ed=10\n",
                    -6},
        CommandCase{"EndsOnTheLastByte",
                    {"patch", "src.bin", "0-3", "dst.bin", "6"},
                    files,
                    echo("0-3", "6") + "st=0 ed=3\n",
                    0,
                    withDestination("012345abcd")},
        CommandCase{"OneBytePastTheEnd",
                    {"patch", "src.bin", "0-3", "dst.bin", "7"},
                    files,
                    echo("0-3", "7") + "st=0 ed=3\nError: out of range. filesize=10 st=0 ed=3\n",
                    -7},
        CommandCase{"OffsetThatWouldWrap",
                    {"patch", "src.bin", "0-0", "dst.bin", "4294967295"},
                    files,
                    echo("0-0", "4294967295") +
                        "st=0 ed=0\nError: out of range. filesize=10 st=0 ed=0\n",
                    -7},
        CommandCase{"SourceSizeShownForDestinationBounds",
                    {"patch", "src.bin", "0-1", "dst.bin", "0"},
                    Files{{"src.bin", src}, {"dst.bin", ""}},
                    echo("0-1", "0") + "st=0 ed=1\nError: out of range. filesize=10 st=0 ed=1\n",
                    -7},
        CommandCase{"FailingSecondPieceLeavesDestination",
                    {"patch", "src.bin", "0-1,0-9", "dst.bin", "0,1"},
                    files,
                    echo("0-1,0-9", "0,1") +
                        "st=0 ed=1\nst=0 ed=9\nError: out of range. filesize=10 st=0 ed=9\n",
                    -7},
        CommandCase{"TrailingCommaInOffsets",
                    {"patch", "src.bin", "0-1,2-3", "dst.bin", "5,"},
                    files,
                    "conversion error@src/commands/value_syntax.cpp(N): Unexpected end of input "
                    "when converting from type string to type uint\n" +
                        echo("0-1,2-3", "5,") + "st=0 ed=1\nst=2 ed=3\n",
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

// Both pieces must come from the file as it was before any write. "ABCD" goes to 4 and the old
// "efgh" goes to 0, giving "efghABCD". Reading the second piece after writing the first would find
// "ABCD" at 4 and leave "ABCDABCD".
TEST(PatchOntoItself, SwapsTheHalvesFromTheBytesAsRead) {
    checkCommandCase({"",
                      {"patch", "f.bin", "0-3,4-7", "f.bin", "4,0"},
                      Files{{"f.bin", "ABCDefgh"}},
                      lines({"Run: patch arg=4", R"(["f.bin", "0-3,4-7", "f.bin", "4,0"])",
                             "st=0 ed=3", "st=4 ed=7"}),
                      0,
                      Files{{"f.bin", "efghABCD"}}});
}

} // namespace
} // namespace byterange::testing

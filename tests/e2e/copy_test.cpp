// End-to-end tests of the copy command: every status with its lines, and the files after.
#include <gtest/gtest.h>

#include "e2e/command_case.h"
#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

class Copy : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Copy, PrintsExitsAndLeavesFiles) {
    checkCommandCase(GetParam());
}

const std::string ten = countingBytes(10);
const Files source = {{"src.bin", ten}};
const Files sourceAndOld = {{"src.bin", ten}, {"out.bin", "old contents, longer than new"}};

std::string echo(const std::string& range, const std::string& out = "out.bin") {
    return lines({"Run: copy arg=3", "[\"src.bin\", \"" + range + "\", \"" + out + "\"]"});
}

Files withOutput(const Files& before, const std::string& bytes) {
    Files after = before;
    after["out.bin"] = bytes;
    return after;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Copy,
    ::testing::Values(
        CommandCase{"OneRange",
                    {"copy", "src.bin", "0-3", "out.bin"},
                    source,
                    echo("0-3") + "st=0 ed=3\n",
                    0,
                    withOutput(source, ten.substr(0, 4))},
        CommandCase{"HexadecimalEchoedInDecimal",
                    {"copy", "src.bin", "$2-$9", "out.bin"},
                    source,
                    echo("$2-$9") + "st=2 ed=9\n",
                    0,
                    withOutput(source, ten.substr(2))},
        CommandCase{"EmptyRangeWritesEmptyFile",
                    {"copy", "src.bin", "", "out.bin"},
                    source,
                    echo(""),
                    0,
                    withOutput(source, "")},
        CommandCase{"SameRangeTwice",
                    {"copy", "src.bin", "0-3,0-3", "out.bin"},
                    source,
                    echo("0-3,0-3") + "st=0 ed=3\nst=0 ed=3\n",
                    0,
                    withOutput(source, ten.substr(0, 4) + ten.substr(0, 4))},
        CommandCase{"Reordered",
                    {"copy", "src.bin", "8-9,0-1", "out.bin"},
                    source,
                    echo("8-9,0-1") + "st=8 ed=9\nst=0 ed=1\n",
                    0,
                    withOutput(source, ten.substr(8) + ten.substr(0, 2))},
        CommandCase{"OneByteAndLastByte",
                    {"copy", "src.bin", "4-4,9-9", "out.bin"},
                    source,
                    echo("4-4,9-9") + "st=4 ed=4\nst=9 ed=9\n",
                    0,
                    withOutput(source, ten.substr(4, 1) + ten.substr(9))},
        CommandCase{"ReplacesLongerFile",
                    {"copy", "src.bin", "0-9", "out.bin"},
                    sourceAndOld,
                    echo("0-9") + "st=0 ed=9\n",
                    0,
                    withOutput(source, ten)},
        CommandCase{"OntoItself",
                    {"copy", "src.bin", "5-6", "src.bin"},
                    source,
                    echo("5-6", "src.bin") +
                        "st=5 ed=6\n",
                    0,
                    Files{{"src.bin", ten.substr(5, 2)}}},
        CommandCase{"TwoArguments",
                    {"copy", "src.bin", "0-1"},
                    source,
                    lines({"Run: copy arg=2", R"(["src.bin", "0-1"])",
                           R"(Error: illigal parameter["src.bin", "0-1"])"}),
                    -1},
        CommandCase{"NoArguments",
                    {"copy"},
                    {},
                    lines({"Run: copy arg=0", "[]", "Error: illigal parameter[]"}),
                    -1},
        CommandCase{"MissingSourceBeatsBadRange",
                    {"copy", "nothere", "1-2-3", "out.bin"},
                    {},
                    lines({"Run: copy arg=3", R"(["nothere", "1-2-3", "out.bin"])",
                           "Error: srcfile nothere is not found."}),
                    -3},
        CommandCase{"ThreeParts",
                    {"copy", "src.bin", "1-2-3", "out.bin"},
                    source,
                    echo("1-2-3") + "Error: illigal format range:1-2-3\n",
                    -2},
        CommandCase{"OnePart",
                    {"copy", "src.bin", "5", "out.bin"},
                    source,
                    echo("5") + "Error: illigal format range:5\n",
                    -2},
        CommandCase{"EmptyMiddlePiece",
                    {"copy", "src.bin", "0-1,,2-3", "out.bin"},
                    sourceAndOld,
                    echo("0-1,,2-3") + "st=0 ed=1\nError: illigal format range:\n",
                    -2},
        CommandCase{"Disordered",
                    {"copy", "src.bin", "5-2", "out.bin"},
                    source,
                    echo("5-2") + "st=5 ed=2\nError: must range st-ed st<ed. st=5 ed=2\n",
                    -4},
        CommandCase{"PastTheEnd",
                    {"copy", "src.bin", "0-10", "out.bin"},
                    source,
                    echo("0-10") + "st=0 ed=10\nError: out of range. filesize=10 st=0 ed=10\n",
                    -5},
        CommandCase{"StartAtTheEnd",
                    {"copy", "src.bin", "10-10", "out.bin"},
                    source,
                    echo("10-10") + "st=10 ed=10\nError: out of range. filesize=10 st=10 ed=10\n",
                    -5},
        CommandCase{"EndThatWouldWrap",
                    {"copy", "src.bin", "0-4294967295", "out.bin"},
                    sourceAndOld,
                    echo("0-4294967295") +
                        "st=0 ed=4294967295\nError: out of range. filesize=10 st=0 "
                        "ed=4294967295\n",
                    -5},
        CommandCase{"EmptySource",
                    {"copy", "src.bin", "0-0", "out.bin"},
                    Files{{"src.bin", ""}},
                    echo("0-0") + "st=0 ed=0\nError: out of range. filesize=0 st=0 ed=0\n",
                    -5},
        CommandCase{"FailingPieceAfterGoodOnes",
                    {"copy", "src.bin", "0-1,8-12", "out.bin"},
                    sourceAndOld,
                    echo("0-1,8-12") +
                        "st=0 ed=1\nst=8 ed=12\nError: out of range. filesize=10 st=8 ed=12\n",
                    -5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CopyFailure, ValueThatDoesNotConvertEndsTheRunAndWritesNothing) {
    // The report comes first: standard output is a pipe, so the command's lines are still in
    // the buffer when it is written.
    checkCommandCase({"",
                      {"copy", "src.bin", "0-1,5-", "out.bin"},
                      sourceAndOld,
                      "conversion error@src/commands/value_syntax.cpp(N): Unexpected end of "
                      "input when converting from type string to type uint\n" +
                          echo("0-1,5-") + "st=0 ed=1\n",
                      1});
}

TEST(CopyFailure, DirectoryAsSourceFailsAtTheRead) {
    checkCommandCase({"",
                      {"copy", ".", "0-1", "out.bin"},
                      {},
                      "file error@src/fileio/posix/read_file_posix.cpp(N): .: Is a directory\n" +
                          lines({"Run: copy arg=3", R"([".", "0-1", "out.bin"])"}),
                      1});
}

TEST(CopyFailure, MissingDestinationFolder) {
    checkCommandCase({"",
                      {"copy", "src.bin", "0-1", "no/out.bin"},
                      source,
                      "file error@src/fileio/posix/destination_posix.cpp(N): no/out.bin: No such file "
                      "or directory\n" +
                          echo("0-1", "no/out.bin") + "st=0 ed=1\n",
                      1});
}

} // namespace
} // namespace byterange::testing

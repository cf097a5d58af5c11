// End-to-end tests of the copy command: every status with its lines, and the files after.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

// Runs the copy command on real files and checks its lines, its status and the files it leaves.
// Small cases go through checkCommandCase as table rows, with expected text put together by echo
// and expected files by withOutput; a row that gives no files afterwards demands that the folder
// is unchanged, which is how failing copies are shown to write nothing. Long range lists are
// generated from a fixed seed instead, and their expected output is cut from the same source
// string that is written to disk.
class Copy : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Copy, PrintsExitsAndLeavesFiles) {
    checkCommandCase(GetParam());
}

// Both ends of a range are inclusive, so with ten bytes the last valid offset is 9: 0-9 is the
// whole file and 0-10 is out of range.
const std::string ten = countingBytes(10);
const Files source = {{"src.bin", ten}};
// The old output has 29 bytes against at most 10 new ones in the row that replaces it, so a tail
// left behind by a missing truncation would show.
const Files sourceAndOld = {{"src.bin", ten}, {"out.bin", "old contents, longer than new"}};

// These two lines come before the range is parsed, so they also open the output of rows with a
// malformed range. The range is inserted as given, without escaping. What follows them, one "st=
// ed=" line for each parsed piece and then an error if there is one, is added by the row.
std::string echo(const std::string& range, const std::string& out = "out.bin") {
    return lines({"Run: copy arg=3", "[\"src.bin\", \"" + range + "\", \"" + out + "\"]"});
}

// Sets out.bin whether or not it existed before, so the result is the same from source and from
// sourceAndOld.
Files withOutput(const Files& before, const std::string& bytes) {
    Files after = before;
    after["out.bin"] = bytes;
    return after;
}

// The statuses are -1 for a wrong number of arguments, -2 for a malformed piece, -3 for a missing
// source, -4 for a start after its end and -5 for a range beyond the file. The source is looked up
// before the range is parsed. A piece prints its numbers before they are checked, and one bad
// piece stops the copy even after good ones. An empty range is valid and gives an empty file, but
// an empty piece between commas is malformed. In EndThatWouldWrap the length 4294967295 + 1 would
// be 0 in 32 bits.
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

// The range "5-" has two parts and so passes the format check, but its empty second part is no
// number. With no files given for afterwards, the old out.bin must survive.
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

// The dot is the scratch folder itself, so the check for a missing source passes and the failure
// comes later. No "st=0 ed=1" line is expected, because the run ends before the pieces are parsed.
TEST(CopyFailure, DirectoryAsSourceFailsAtTheRead) {
    checkCommandCase({"",
                      {"copy", ".", "0-1", "out.bin"},
                      {},
                      "file error@src/fileio/posix/read_file_posix.cpp(N): .: Is a directory\n" +
                          lines({"Run: copy arg=3", R"([".", "0-1", "out.bin"])"}),
                      1});
}

// Here "st=0 ed=1" is expected, since the destination is opened only after the range has been
// parsed.
TEST(CopyFailure, MissingDestinationFolder) {
    checkCommandCase({"",
                      {"copy", "src.bin", "0-1", "no/out.bin"},
                      source,
                      "file error@src/fileio/posix/destination_posix.cpp(N): no/out.bin: No such file "
                      "or directory\n" +
                          echo("0-1", "no/out.bin") + "st=0 ed=1\n",
                      1});
}

// Lists of many pieces, read as the read plan says (a window of nearby bytes at a time, each
// byte once, up to 4 MiB) and written in large calls: every piece must come out as its bytes,
// in the order given, into a new file and over an existing one. The lists stay within the
// 32767 characters of a Windows command line.
struct ManyPiecesCase {
    const char* name;
    // Gives inclusive start and end pairs. Each end must be below sourceSize, or the program would
    // refuse the list with a range error. The generator is the one that filled the source, so a
    // function continues its sequence.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> (*pieces)(std::mt19937& random);
};

constexpr std::uint32_t MiB = 1 << 20;
// This is 6303801 bytes, which is 57 more than a multiple of 4096, so the file ends in a partial
// page.
constexpr std::uint32_t sourceSize = 6 * MiB + 12345;

std::vector<std::pair<std::uint32_t, std::uint32_t>> reorderedPages(std::mt19937& random) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (int i = 0; i < 1500; ++i) {
        // Drawing 1500 pages out of 1024 makes repeats certain, so some bytes are wanted more than
        // once. Page 2, for example, becomes 8192-12287.
        const std::uint32_t page = random() % 1024;
        pieces.emplace_back(page * 4096, page * 4096 + 4095);
    }
    return pieces;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> reorderedUnaligned(std::mt19937& random) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (int i = 0; i < 1500; ++i) {
        // Starts lie below 5 MiB and lengths run from 1 to 9000 bytes, so the highest possible end
        // is 5242879 + 8999 = 5251878, still inside the source. Pieces may overlap.
        const std::uint32_t st = random() % (5 * MiB);
        pieces.emplace_back(st, st + random() % 9000);
    }
    return pieces;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> spreadPages(std::mt19937&) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (std::uint32_t i = 0; i < 500; ++i) {
        // Each piece is a page long but starts 7 bytes into a page, so it touches two pages, and
        // 8192 unwanted bytes separate it from the next. Piece 1 is 12295-16390; the last one ends
        // at 6135814.
        pieces.emplace_back(i * 12288 + 7, i * 12288 + 7 + 4095);
    }
    return pieces;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> repeatedLargePiece(std::mt19937&) {
    // Six copies of one pair. As the end is inclusive, each piece has 1572865 bytes, one more than
    // 1.5 MiB, and the output of 9437190 bytes is larger than the source itself.
    return std::vector<std::pair<std::uint32_t, std::uint32_t>>(6, {100001, 100001 + 3 * MiB / 2});
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> longUnalignedStretches(std::mt19937&) {
    // The first piece has 5500000 bytes, more than one 4 MiB window holds; the second is exactly 4
    // MiB long from an odd offset; the third is the last 9 bytes of the file.
    return {{1, 5500000}, {3, 4 * MiB + 2}, {sourceSize - 9, sourceSize - 1}};
}

// Aligned pieces of 128 KiB go through the kernel; the small ones between them do not.
std::vector<std::pair<std::uint32_t, std::uint32_t>> kernelCopiesBetween(std::mt19937& random) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (int i = 0; i < 40; ++i) {
        // Blocks 0 to 39 end at 5242879 at the latest, inside the source. Changing the alignment
        // or the length of these pieces could take them off the kernel's path that this list is
        // meant to mix with ordinary writes.
        const std::uint32_t block = random() % 40;
        pieces.emplace_back(block * 131072, block * 131072 + 131071);
        for (int k = 0; k < 30; ++k) {
            // Thirty short pieces of 1 to 5000 bytes follow each block, so the list has 40 * 31 =
            // 1240 pieces and switches between the two ways of copying again and again.
            const std::uint32_t st = random() % (4 * MiB);
            pieces.emplace_back(st, st + random() % 5000);
        }
    }
    return pieces;
}

class ManyPieces : public ::testing::TestWithParam<ManyPiecesCase> {};

TEST_P(ManyPieces, ComeOutAsTheirBytesInTheirOrder) {
    // The standard fixes the sequence of mt19937 for a given seed, so each run tests the same
    // bytes and lists. The source is drawn first: a change of sourceSize therefore also changes
    // the random lists.
    std::mt19937 random(34);
    std::string source(sourceSize, '\0');
    for (char& byte : source) {
        byte = static_cast<char>(random());
    }
    const auto pieces = GetParam().pieces(random);
    std::string range;
    std::string expected;
    for (const auto& [st, ed] : pieces) {
        if (!range.empty()) {
            range += ',';
        }
        range += std::to_string(st);
        range += '-';
        range += std::to_string(ed);
        // The + 1 is there because the end is inclusive: 8192-12287 is 4096 bytes.
        expected += source.substr(st, ed - st + 1);
    }
    ScratchFolder scratch;
    scratch.write("src.bin", source);
    // Most lists give more than these 3 MiB and must extend the file. SpreadPages gives only 500 *
    // 4096 = 2048000 bytes, so there the old tail has to go.
    scratch.write("old.bin", countingBytes(3 * MiB));
    for (const char* out : {"new.bin", "old.bin"}) {
        Invocation invocation{{"byterange", "copy", "src.bin", range, out}};
        invocation.folder = scratch.path;
        const Outcome outcome = runByterange(invocation);
        // The output repeats the whole range and has a line for each piece, so only its beginning
        // goes into a failure message.
        EXPECT_EQ(outcome.status, 0) << out << ": " << outcome.output.substr(0, 300);
        // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both strings,
        // megabytes of random bytes, on a mismatch.
        EXPECT_TRUE(scratch.read(out) == expected) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ManyPieces,
    ::testing::Values(ManyPiecesCase{"ReorderedPages", reorderedPages},
                      ManyPiecesCase{"ReorderedUnaligned", reorderedUnaligned},
                      ManyPiecesCase{"SpreadPages", spreadPages},
                      ManyPiecesCase{"RepeatedLargePiece", repeatedLargePiece},
                      ManyPiecesCase{"LongUnalignedStretches", longUnalignedStretches},
                      ManyPiecesCase{"KernelCopiesBetween", kernelCopiesBetween}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange::testing

// Limits, run in process: range lists far longer than a command line can carry here,
// arguments of megabytes, and memory that runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "app/app.h"
#include "commands/commands.h"
#include "support/captured_output.h"
#include "support/scratch_folder.h"

namespace {

// While set, every allocation fails, as it would with memory exhausted.
bool allocationsFail = false;

} // namespace

// Replaces the global allocation function for the whole test program, so the flag reaches
// allocations made inside the commands and the standard library as well as those in this file.
void* operator new(std::size_t size) {
    if (allocationsFail) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes asks for one.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free. Neither looks at the flag, so memory can still be released while allocations fail.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace byterange {
namespace {

using testing::CapturedOutput;
using testing::countingBytes;
using testing::ScratchFolder;

std::string repeated(const std::string& piece, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (i != 0) {
            list += ',';
        }
        list += piece;
    }
    return list;
}

TEST(Limits, HundredThousandPieces) {
    ScratchFolder scratch;
    scratch.write("src", countingBytes(256));
    scratch.write("dst", countingBytes(256, 1));
    const std::string ranges = repeated("7-8", 100000);
    std::string offsets;
    for (int i = 0; i < 100000; ++i) {
        if (i != 0) {
            offsets += ',';
        }
        // Offsets run from 0 to 254, so a two-byte piece ends at byte 255 at the latest and never
        // grows the 256-byte destination.
        offsets += std::to_string(i % 255);
    }
    const std::string src = scratch.pathOf("src");
    const std::string out = scratch.pathOf("out");
    const std::string dst = scratch.pathOf("dst");
    {
        CapturedOutput captured(scratch.pathOf("lines"));
        const std::string_view copyArguments[] = {src, ranges, out};
        EXPECT_EQ(copyCommand(copyArguments), 0);
        const std::string_view patchArguments[] = {src, ranges, dst, offsets};
        EXPECT_EQ(patchCommand(patchArguments), 0);
        // Flushed while the capture is still in place, since the file is read right after this
        // block.
        flushConsole();
    }
    std::string joined;
    for (int i = 0; i < 100000; ++i) {
        joined += "\x07\x08";
    }
    EXPECT_EQ(scratch.read("out"), joined);
    // The same pieces, laid byte by byte; later pieces win.
    std::string expected = countingBytes(256, 1);
    // 100000 is 392 rounds of 255 plus 40, so the last piece lands at offset 39. The result is 7
    // everywhere except for an 8 at bytes 40 and 255.
    for (int i = 0; i < 100000; ++i) {
        expected[i % 255] = '\x07';
        expected[i % 255 + 1] = '\x08';
    }
    EXPECT_EQ(scratch.read("dst"), expected);
    const std::string lines = scratch.read("lines");
    // Each of the two commands prints one line per piece and two more, 200004 in total.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2 * (2 + 100000));
}

TEST(Limits, ArgumentOfMegabytesIsEchoedWhole) {
    ScratchFolder scratch;
    const std::string huge(8 << 20, 'x');
    {
        CapturedOutput captured(scratch.pathOf("lines"));
        const std::string_view arguments[] = {huge};
        EXPECT_EQ(fillCommand(arguments), 0);
        flushConsole();
    }
    EXPECT_EQ(scratch.read("lines"), "Run: fill arg=1\n[\"" + huge + "\"]\n");
}

TEST(Limits, MemoryExhaustionReportsTheKindAloneAndWritesNothing) {
    ScratchFolder scratch;
    scratch.write("src", countingBytes(64));
    const std::string src = scratch.pathOf("src");
    const std::string out = scratch.pathOf("out");
    const std::string ranges = repeated("0-1", 1000);
    const std::string_view arguments[] = {"byterange", "copy", src, ranges, out};
    int status = 0;
    {
        CapturedOutput captured(scratch.pathOf("lines"));
        // The arguments are built before this point, and the flag is cleared before the checks,
        // because both need memory themselves.
        allocationsFail = true;
        status = runProgram(arguments, [] { return false; });
        allocationsFail = false;
    }
    EXPECT_EQ(status, 1);
    const std::string lines = scratch.read("lines");
    // Without any newline, npos + 1 wraps to 0 and the empty result fails the comparison.
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "out of memory\n");
    EXPECT_FALSE(scratch.entries().contains("out"));
}

} // namespace
} // namespace byterange

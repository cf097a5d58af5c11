// Tests of the failure report's layout: head lines, chained failures, and failures that are
// not this program's own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "console/failure.h"
#include "support/captured_output.h"
#include "support/scratch_folder.h"

namespace byterange {
namespace {

using testing::CapturedOutput;
using testing::ScratchFolder;

// The type is deduced from the argument, so the exception pointer holds a copy of exactly the type
// passed in. An argument seen through a base class reference would be cut down to that base.
template <typename Thrown> std::string reportOf(const Thrown& thrown) {
    ScratchFolder scratch;
    {
        CapturedOutput captured(scratch.pathOf("report"));
        reportUnhandledFailure(std::make_exception_ptr(thrown));
    }
    // Read only after the inner block has ended the capture.
    return scratch.read("report");
}

TEST(FailureReport, Layouts) {
    Failure file(FailureKind::File, "out.bin: No space left on device");
    file.sourceFile = "src/fileio/posix/write_file_posix.cpp";
    file.sourceLine = 57;
    Failure close(FailureKind::File, "out.bin: Input/output error");
    close.sourceFile = "src/fileio/posix/write_file_posix.cpp";
    close.sourceLine = 190;
    // The copy is taken here, so the position of the chained failure has to be set before this
    // line. It gets a line of its own, laid out like the first.
    file.chained.push_back(close);
    EXPECT_EQ(reportOf(file),
              "file error@src/fileio/posix/write_file_posix.cpp(57): out.bin: No space left on device\n"
              "file error@src/fileio/posix/write_file_posix.cpp(190): out.bin: Input/output error\n");

    Failure bare(FailureKind::Plain, "");
    // Construction already filled in a position, so it is cleared here. With no message either,
    // the "@", the line number and the colon all go.
    bare.sourceFile = "";
    EXPECT_EQ(reportOf(bare), "error\n");

    EXPECT_EQ(reportOf(std::bad_alloc()), "out of memory\n");
    EXPECT_EQ(reportOf(std::runtime_error("bad thing")), "runtime error: bad thing\n");
}

TEST(FailureReport, PositionIsRelativeToTheRepository) {
    // The expected path changes if this file is moved or renamed.
    const Failure raised(FailureKind::Conversion, "m");
    EXPECT_STREQ(raised.sourceFile, "tests/failure_report_test.cpp");
}

} // namespace
} // namespace byterange

namespace byterange {
namespace {

// Looking for a debugger costs a run a file read on Linux: only a run that can fail looks, and
// one that cannot still shows its lines as before.
struct DebuggerLookCase {
    const char* name;
    std::vector<std::string_view> arguments;
    bool looks;
    int status;
};

// At namespace scope because the lambda handed to runProgram captures nothing.
bool looked = false;

class DebuggerLook : public ::testing::TestWithParam<DebuggerLookCase> {};

TEST_P(DebuggerLook, OnlyWhereTheRunCanFail) {
    const DebuggerLookCase& c = GetParam();
    ScratchFolder scratch;
    // The cases share this flag, so one left true by an earlier case would fail those that expect
    // no look.
    looked = false;
    int status = 0;
    {
        CapturedOutput captured(scratch.pathOf("lines"));
        // The comma operator records the call, then returns false.
        status = runProgram(c.arguments, [] { return looked = true, false; });
    }
    EXPECT_EQ(looked, c.looks);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(scratch.read("lines").empty());
}

// Looking does not follow from the status: an unknown word gives -1 without a look, while a bare
// fill gives 0 with one. Bytes that are not valid UTF-8, such as a lone \xC3, matter in the
// program name or the command word, but not after help.
INSTANTIATE_TEST_SUITE_P(
    Runs, DebuggerLook,
    ::testing::Values(DebuggerLookCase{"NoWord", {"byterange"}, false, 0},
                      DebuggerLookCase{"Help", {"byterange", "help", "\xFF"}, false, 0},
                      DebuggerLookCase{"UnknownWord", {"byterange", "frobnicate"}, false, -1},
                      DebuggerLookCase{"MalformedWord", {"byterange", "a\xFF"}, true, 1},
                      DebuggerLookCase{"MalformedName", {"by\xFFte", "help"}, true, 1},
                      DebuggerLookCase{"MalformedNameUnknownWord", {"\xC3", "x"}, true, 1},
                      DebuggerLookCase{"Copy", {"byterange", "copy"}, true, -1},
                      DebuggerLookCase{"Patch", {"byterange", "patch"}, true, -1},
                      DebuggerLookCase{"Fill", {"byterange", "fill"}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange

// Tests of the failure report's layout: head lines, chained failures, and failures that are
// not this program's own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app.h"
#include "console/failure.h"
#include "support/captured_output.h"
#include "support/scratch_folder.h"

namespace byterange {
namespace {

using testing::CapturedOutput;
using testing::ScratchFolder;

template <typename Thrown> std::string reportOf(const Thrown& thrown) {
    ScratchFolder scratch;
    {
        CapturedOutput captured(scratch.pathOf("report"));
        reportUnhandledFailure(std::make_exception_ptr(thrown));
    }
    return scratch.read("report");
}

TEST(FailureReport, Layouts) {
    Failure file(FailureKind::File, "out.bin: No space left on device");
    file.sourceFile = "src/fileio/posix/write_file_posix.cpp";
    file.sourceLine = 57;
    Failure close(FailureKind::File, "out.bin: Input/output error");
    close.sourceFile = "src/fileio/posix/write_file_posix.cpp";
    close.sourceLine = 190;
    file.chained.push_back(close);
    EXPECT_EQ(reportOf(file),
              "file error@src/fileio/posix/write_file_posix.cpp(57): out.bin: No space left on device\n"
              "file error@src/fileio/posix/write_file_posix.cpp(190): out.bin: Input/output error\n");

    Failure bare(FailureKind::Plain, "");
    bare.sourceFile = "";
    EXPECT_EQ(reportOf(bare), "error\n");

    EXPECT_EQ(reportOf(std::bad_alloc()), "out of memory\n");
    EXPECT_EQ(reportOf(std::runtime_error("bad thing")), "runtime error: bad thing\n");
}

TEST(FailureReport, PositionIsRelativeToTheRepository) {
    const Failure raised(FailureKind::Conversion, "m");
    EXPECT_STREQ(raised.sourceFile, "tests/failure_report_test.cpp");
}

} // namespace
} // namespace byterange

// Running one end-to-end table row on Windows. The tables are the POSIX ones, written with
// line feeds and the command's status; here the program's lines must end with carriage
// return and line feed, the failure report's with a line feed, and the exit code must be
// the whole 32-bit pattern of the status.
#include "e2e/command_case.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "run_program_win32.h"
#include "support/scratch_folder.h"
#include "support_win32.h"

namespace byterange::testing {

void checkCommandCase(const CommandCase& c) {
    for (const std::string& argument : c.arguments) {
        if (!toUtf16(argument)) {
            GTEST_SKIP() << "a Windows command line is UTF-16 and cannot carry bytes that are "
                            "not UTF-8";
        }
    }
    ScratchFolder scratch;
    for (const auto& [name, bytes] : c.before) {
        scratch.write(name, bytes);
    }
    Invocation invocation{{"byterange"}};
    invocation.arguments.insert(invocation.arguments.end(), c.arguments.begin(), c.arguments.end());
    invocation.folder = scratch.path;
    const Outcome outcome = runByterange(invocation);
    // Line numbers in the failure report move with every edit; the file names do not.
    static const std::regex lineNumber(R"(\.cpp\([0-9]+\))");
    EXPECT_EQ(std::regex_replace(outcome.output, lineNumber, ".cpp(N)"), windowsLineEnds(c.output));
    EXPECT_EQ(static_cast<std::uint32_t>(outcome.status), static_cast<std::uint32_t>(c.status));
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(scratch.entries(), c.after.value_or(c.before));
}

} // namespace byterange::testing

// Running one end-to-end table row in a scratch folder.
#include "e2e/command_case.h"

#include <gtest/gtest.h>

#include <regex>

#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {

void checkCommandCase(const CommandCase& c) {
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
    EXPECT_EQ(std::regex_replace(outcome.output, lineNumber, ".cpp(N)"), c.output);
    EXPECT_EQ(outcome.status, exitStatusOf(c.status));
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(scratch.entries(), c.after.value_or(c.before));
}

} // namespace byterange::testing

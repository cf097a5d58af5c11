// End-to-end tests of the Windows program: the command line as the system splits it, the
// console's output code page, text-mode line ends, the whole 32-bit exit status (also as cmd
// shows it), and file failures with the system's own message texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "e2e/command_case.h"
#include "run_program_win32.h"
#include "support/scratch_folder.h"
#include "support_win32.h"

namespace byterange::testing {
namespace {

constexpr int unknownCommand = -1; // exit code 4294967295

std::wstring utf16(std::string_view text) {
    return toUtf16(text).value();
}

// The lines of an output in which every line ends with carriage return and line feed.
std::vector<std::string> windowsLinesOf(const std::string& output) {
    std::vector<std::string> shown;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos || end == start || output[end - 1] != '\r') {
            ADD_FAILURE() << "a line without carriage return and line feed at byte " << start;
            return shown;
        }
        shown.push_back(output.substr(start, end - 1 - start));
        start = end + 1;
    }
    return shown;
}

void expectUsageScreen(const Outcome& outcome, const std::string& firstLine) {
    const std::vector<std::string> shown = windowsLinesOf(outcome.output);
    ASSERT_EQ(shown.size(), 25u) << outcome.output;
    EXPECT_EQ(shown[0], firstLine + " [command] [args]...");
    EXPECT_EQ(shown[2], "help :このヘルプを表示");
    // Lines 22 to 24 come from one text with line feeds inside; each became a line end.
    EXPECT_EQ(shown[21], "");
    EXPECT_EQ(shown[22], "-style-");
    EXPECT_EQ(shown[24], "range...[value]-[value]{,[value]-[value],...} ','で複数指定可能");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, "");
}

struct UsageCase {
    const char* name;
    std::wstring commandLine;
    std::string programName; // argument 0 as the first line shows it
};

class UsageScreen : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageScreen, ShowsArgumentZeroAsTypedWithoutItsQuotes) {
    expectUsageScreen(runWindows({GetParam().commandLine}), GetParam().programName);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageScreen,
    ::testing::Values(UsageCase{"NoCommandWord", L"byterange", "byterange"},
                      UsageCase{"Help", L"tool help", "tool"},
                      UsageCase{"HelpIgnoresArguments", L"tool help x \"y z\"", "tool"},
                      UsageCase{"QuotedPathWithBlanks", L"\"C:\\my tools\\byterange.exe\" help",
                                "C:\\my tools\\byterange.exe"},
                      UsageCase{"BackslashesBeforeTheClosingQuote", L"\"C:\\tools\\\\\" help",
                                "C:\\tools\\\\"},
                      UsageCase{"EmptyProgramName", L"\"\"", ""},
                      UsageCase{"NonAsciiProgramName", L"\u30C7\u30FC\u30BF.exe", "データ.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageScreenThroughCmd, QuotedPathWithBlanksAsTyped) {
    // cmd hands the program its command line as typed, quotes included.
    ScratchFolder scratch;
    std::string folder = scratch.pathOf("my tools");
    std::replace(folder.begin(), folder.end(), '/', '\\');
    const std::string program = folder + "\\byterange.exe";
    ASSERT_TRUE(CreateDirectoryW(utf16(folder).c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(programPath().c_str(), utf16(program).c_str(), TRUE));
    writeBytes(utf16(scratch.pathOf("usage.cmd")), "@\"" + program + "\" help\r\n");

    WindowsInvocation invocation{L"cmd /c usage.cmd"};
    invocation.folder = scratch.path;
    wchar_t system[MAX_PATH];
    invocation.program = std::wstring(system, GetSystemDirectoryW(system, MAX_PATH)) + L"\\cmd.exe";
    expectUsageScreen(runWindows(invocation), program);
}

// An argument as the system splits it from the command line, and as the echo line of fill
// renders it.
struct SplitCase {
    const char* name;
    std::wstring arguments; // the command line after "byterange fill "
    std::string rendering;
};

class ArgumentSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ArgumentSplitting, FollowsTheSystemRulesAndReachesTheCommandAsUtf8) {
    const Outcome outcome = runWindows({L"byterange fill " + GetParam().arguments});
    const std::vector<std::string> shown = windowsLinesOf(outcome.output);
    ASSERT_EQ(shown.size(), 2u) << outcome.output;
    EXPECT_EQ(shown[1], GetParam().rendering);
    EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ArgumentSplitting,
    ::testing::Values(
        SplitCase{"Blanks", L"a  \"b c\"\td", R"(["a", "b c", "d"])"},
        SplitCase{"EmptyQuoted", L"\"\" x", R"(["", "x"])"},
        SplitCase{"EscapedQuote", L"say\\\"hi\\\"", R"(["say\"hi\""])"},
        SplitCase{"BackslashesBeforeClosingQuote", L"\"C:\\dir\\\\\" x", R"(["C:\\dir\\", "x"])"},
        SplitCase{"BackslashesElsewhere", L"C:\\a\\\\b", R"(["C:\\a\\\\b"])"},
        SplitCase{"NonAscii", L"\u30C7\u30FC\u30BF.bin \u00E9", R"(["データ.bin", "é"])"},
        // An ill-formed UTF-16 unit becomes U+FFFD, so every argument is well-formed UTF-8.
        SplitCase{"LoneSurrogate", L"a\xD800z", "[\"a\xEF\xBF\xBDz\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two lines for an unknown command word, as each console code page shows them.
struct UnknownCase {
    const char* name;
    std::wstring word;
    unsigned codePage; // 0: no console at all
    std::string shown; // the word as it reaches the output
};

class UnknownCommand : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownCommand, ConvertsToTheConsoleCodePageWithWindowsLineEnds) {
    WindowsInvocation invocation{L"byterange \"" + GetParam().word + L"\""};
    invocation.codePage = GetParam().codePage;
    const Outcome outcome = runWindows(invocation);
    EXPECT_EQ(outcome.output, "Error: unknown command:" + GetParam().shown +
                                  "\r\nplease run 'byterange help' for check\r\n");
    EXPECT_EQ(static_cast<DWORD>(outcome.status), 4294967295u);
    EXPECT_EQ(outcome.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, UnknownCommand,
    ::testing::Values(
        UnknownCase{"Utf8", L"\u00E9-\u30C7\u30FC\u30BF-\u20AC", 65001, "é-データ-€"},
        // U+1F601 goes out as two surrogate halves, neither of which has a form of its own.
        UnknownCase{"Utf8AboveFfff", L"a\U0001F601z", 65001, "az"},
        // Japanese as two-byte sequences; half-width katakana take one byte.
        UnknownCase{"Japanese", L"\u30C7\u30FC\u30BF\uFF76", 932, "\x83\x66\x81\x5B\x83\x5E\xB6"},
        UnknownCase{"JapaneseAboveFfff", L"a\U0001F601z", 932, "az"},
        // A code page without Japanese leaves it out and keeps the rest.
        UnknownCase{"OemUnitedStates", L"a\u30C7\u30FC\u30BF\u00E9z", 437, "a\x82z"},
        UnknownCase{"Western", L"\u20AC \u00E9 \u30C7\u30FC\u30BF", 1252, "\x80 \xE9 "},
        // Without a console, units up to U+00FF go out as one byte each and the rest is
        // left out.
        UnknownCase{"NoConsole", L"\u00E9\u30C7\u00FF\u20AC", 0, "\xE9\xFF"},
        // Text mode: each line feed leaving the stream becomes carriage return and line feed,
        // and a carriage return stays as it is.
        UnknownCase{"LineFeedInsideText", L"a\nb", 65001, "a\r\nb"},
        UnknownCase{"CarriageReturnBeforeTheLineEnd", L"ab\r", 65001, "ab\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailureReport, EndsWithABareLineFeedAheadOfTheBufferedLines) {
    ScratchFolder scratch;
    scratch.write("src.bin", countingBytes(10));
    WindowsInvocation invocation{L"byterange copy src.bin 0-1,2-x out.bin"};
    invocation.folder = scratch.path;
    const Outcome outcome = runWindows(invocation);
    static const std::regex lineNumber(R"(\.cpp\([0-9]+\))");
    EXPECT_EQ(std::regex_replace(outcome.output, lineNumber, ".cpp(N)"),
              "conversion error@src/commands/value_syntax.cpp(N): Unexpected 'x' when converting "
              "from type string to type uint\n"
              "Run: copy arg=3\r\n"
              "[\"src.bin\", \"0-1,2-x\", \"out.bin\"]\r\n"
              "st=0 ed=1\r\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(scratch.entries().count("out.bin"), 0u);
}

// A file failure: the report names the file as typed and gives the system's text for the
// cause; the lines the command wrote before it follow, and no file changes.
struct FileFailureCase {
    const char* name;
    std::vector<std::string> arguments;
    Files before;
    const char* held; // a file another program holds open during the run, or null
    DWORD access;     // how that program holds it
    DWORD sharing;
    std::string path; // the path the report names
    DWORD error;      // the system's error code behind the failure
    std::string commandLines;
};

class FileFailure : public ::testing::TestWithParam<FileFailureCase> {};

TEST_P(FileFailure, ReportsTheSystemTextAndLeavesTheFiles) {
    const FileFailureCase& c = GetParam();
    ScratchFolder scratch;
    for (const auto& [name, bytes] : c.before) {
        if (bytes == "<dir>") {
            ASSERT_TRUE(CreateDirectoryW(utf16(scratch.pathOf(name)).c_str(), nullptr));
        } else {
            scratch.write(name, bytes);
        }
    }
    std::optional<HeldFile> held;
    if (c.held != nullptr) {
        held.emplace(utf16(scratch.pathOf(c.held)), c.access, c.sharing);
    }
    std::vector<std::string> arguments = {"byterange"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    WindowsInvocation invocation{commandLineOf(arguments)};
    invocation.folder = scratch.path;
    const Outcome outcome = runWindows(invocation);
    held.reset();

    const std::string message = systemMessage(c.error);
    ASSERT_FALSE(message.empty());
    // The file layer is made of several files; which one raised the failure is not the point.
    static const std::regex position(R"(src/fileio/win32/[a-z_]+_win32\.cpp\([0-9]+\))");
    EXPECT_EQ(std::regex_replace(outcome.output, position, "src/fileio/win32/*_win32.cpp(N)"),
              "file error@src/fileio/win32/*_win32.cpp(N): " + c.path + ": " + message + "\n" +
                  windowsLineEnds(c.commandLines));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(scratch.entries(), c.before);
}

const Files sourceOnly = {{"src.bin", countingBytes(10)}};
const Files sourceAndOld = {{"src.bin", countingBytes(10)}, {"out.bin", "old contents"}};
const std::string copyEcho = lines({"Run: copy arg=3", R"(["src.bin", "0-1", "out.bin"])"});

INSTANTIATE_TEST_SUITE_P(
    Files, FileFailure,
    ::testing::Values(
        FileFailureCase{"SourceHeldWithoutSharing",
                        {"copy", "src.bin", "0-1", "out.bin"},
                        sourceOnly,
                        "src.bin",
                        GENERIC_READ,
                        0,
                        "src.bin",
                        ERROR_SHARING_VIOLATION,
                        copyEcho},
        FileFailureCase{"SourceHeldForWriting",
                        {"copy", "src.bin", "0-1", "out.bin"},
                        sourceOnly,
                        "src.bin",
                        GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                        "src.bin",
                        ERROR_SHARING_VIOLATION,
                        copyEcho},
        FileFailureCase{"DestinationHeldForReading",
                        {"copy", "src.bin", "0-1", "out.bin"},
                        sourceAndOld,
                        "out.bin",
                        GENERIC_READ,
                        FILE_SHARE_READ,
                        "out.bin",
                        ERROR_SHARING_VIOLATION,
                        copyEcho + "st=0 ed=1\n"},
        FileFailureCase{
            "PatchDestinationHeldForReading",
            {"patch", "src.bin", "0-1", "out.bin", "2"},
            sourceAndOld,
            "out.bin",
            GENERIC_READ,
            FILE_SHARE_READ,
            "out.bin",
            ERROR_SHARING_VIOLATION,
            lines({"Run: patch arg=4", R"(["src.bin", "0-1", "out.bin", "2"])", "st=0 ed=1"})},
        FileFailureCase{"DirectoryAsSource",
                        {"copy", ".", "0-1", "out.bin"},
                        {},
                        nullptr,
                        0,
                        0,
                        ".",
                        ERROR_ACCESS_DENIED,
                        lines({"Run: copy arg=3", R"([".", "0-1", "out.bin"])"})},
        FileFailureCase{"DirectoryAsDestination",
                        {"copy", "src.bin", "0-1", "sub"},
                        Files{{"src.bin", countingBytes(10)}, {"sub", "<dir>"}},
                        nullptr,
                        0,
                        0,
                        "sub",
                        ERROR_ACCESS_DENIED,
                        lines({"Run: copy arg=3", R"(["src.bin", "0-1", "sub"])", "st=0 ed=1"})},
        FileFailureCase{
            "MissingDestinationFolder",
            {"copy", "src.bin", "0-1", "no/out.bin"},
            sourceOnly,
            nullptr,
            0,
            0,
            "no/out.bin",
            ERROR_PATH_NOT_FOUND,
            lines({"Run: copy arg=3", R"(["src.bin", "0-1", "no/out.bin"])", "st=0 ed=1"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Paths, NonAsciiNamesReachTheSystem) {
    ScratchFolder scratch;
    writeBytes(utf16(scratch.pathOf("データ.bin")), countingBytes(10));
    WindowsInvocation invocation{L"byterange copy \u30C7\u30FC\u30BF.bin 2-5 \u51FA\u529B.bin"};
    invocation.folder = scratch.path;
    const Outcome outcome = runWindows(invocation);
    EXPECT_EQ(outcome.output,
              "Run: copy arg=3\r\n[\"データ.bin\", \"2-5\", \"出力.bin\"]\r\nst=2 ed=5\r\n");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(readBytes(utf16(scratch.pathOf("出力.bin"))), countingBytes(10).substr(2, 4));
}

TEST(Output, ClosedPipeKeepsTheStatusAndTheFiles) {
    ScratchFolder scratch;
    scratch.write("src.bin", countingBytes(10));
    WindowsInvocation invocation{L"byterange copy src.bin 0-3 out.bin"};
    invocation.folder = scratch.path;
    invocation.outputClosed = true;
    const Outcome copied = runWindows(invocation);
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(copied.errors, "");
    EXPECT_EQ(scratch.read("out.bin"), countingBytes(4));

    invocation.commandLine = L"byterange nope";
    EXPECT_EQ(runWindows(invocation).status, unknownCommand);
}

// The exit code as cmd's %ERRORLEVEL% shows it: the status's 32 bits read as a signed number.
struct ErrorLevelCase {
    const char* name;
    std::vector<std::string> arguments;
    long long errorLevel;
};

class ErrorLevel : public ::testing::TestWithParam<ErrorLevelCase> {};

TEST_P(ErrorLevel, IsTheWholeStatus) {
    ScratchFolder scratch;
    scratch.write("src.bin", countingBytes(10));
    scratch.write("dst.bin", countingBytes(10));
    EXPECT_EQ(errorLevelThroughCmd(GetParam().arguments, scratch.path), GetParam().errorLevel);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ErrorLevel,
    ::testing::Values(
        ErrorLevelCase{"Usage", {}, 0}, ErrorLevelCase{"UnknownCommand", {"nope"}, -1},
        ErrorLevelCase{"CopyWithoutArguments", {"copy"}, -1},
        ErrorLevelCase{"BadRange", {"copy", "src.bin", "1-2-3", "out.bin"}, -2},
        ErrorLevelCase{"MissingSource", {"copy", "nothere", "0-1", "out.bin"}, -3},
        ErrorLevelCase{"Disordered", {"copy", "src.bin", "5-2", "out.bin"}, -4},
        ErrorLevelCase{"PastTheSource", {"copy", "src.bin", "0-10", "out.bin"}, -5},
        ErrorLevelCase{"PatchPastTheSource", {"patch", "src.bin", "8-10", "dst.bin", "0"}, -6},
        ErrorLevelCase{"PatchPastTheDestination", {"patch", "src.bin", "0-3", "dst.bin", "7"}, -7},
        ErrorLevelCase{"FailureReport", {"copy", "src.bin", "0-x", "out.bin"}, 1},
        ErrorLevelCase{"Copied", {"copy", "src.bin", "0-1", "out.bin"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange::testing

// End-to-end tests of the front end: the usage screen, dispatch of the command word, the
// conversion of output to the terminal's character set, buffering, and the failure report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <locale.h>
#include <sys/wait.h>

#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

// Runs the built program through runByterange and compares what it prints, its exit status and its
// standard error with expected text. The expected usage screen is built here once: only its first
// line depends on the program name, and it is held as UTF-8, so tests for other character sets
// state their own bytes. Two tables drive the dispatch and character set tests, while the
// remaining tests set up a scratch folder or a locale of their own. Checks that need a
// pseudo-terminal, a locale built by localedef or the absence of a locale are skipped where the
// machine cannot offer that.
std::string usageScreen(const std::string& programName) {
    return lines({
        programName + " [command] [args]...",
        "-command-",
        "help :このヘルプを表示",
        "  引数:なし",
        "copy :ファイルの一部を切り抜いて別のファイルにする",
        "  引数:[srcfile] [range] [dstfile]",
        "      :[srcfile]...元になるファイル",
        "      :[range]...コピーの範囲を指定",
        "      :[dstfile]...出力ファイル",
        "patch :ファイルの一部を別のファイルの別位置にパッチをあてる",
        "  引数:[srcfile] [range] [dstfile] [value]",
        "      :[srcfile]...元になるファイル",
        "      :[range]...パッチの範囲を指定",
        "      :[dstfile]...出力ファイル",
        "      :[value]...パッチをあてるオフセットを指定",
        "fill :ファイルの一部を別の値にする",
        "  引数:[srcfile] [range] [value] [dstfile]",
        "      :[srcfile]...元になるファイル",
        "      :[range]...埋める範囲を指定",
        "      :[value]...埋める値を指定",
        "      :[dstfile]...出力ファイル",
        "",
        "-style-",
        "value...先頭が'$'であれば16進数、数字であれば10進数。最後が'b'はbyte、's'はshort、'i'"
        "はint32、"
        "'l'はint64",
        "range...[value]-[value]{,[value]-[value],...} ','で複数指定可能",
    });
}

// The arguments here include argument 0, unlike those of CommandCase, so that a row can choose the
// program name, even an empty one. The status is compared as it stands, without exitStatusOf, so a
// row gives the exit status itself, such as 255.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string output;
    int status;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, PrintsAndExitsAsExpected) {
    const CommandLineCase& c = GetParam();
    // The pipe comes first because GTEST_SKIP returns from the test: on a machine without a
    // pseudo-terminal the pipe half has been checked by then.
    for (const bool terminal : {false, true}) {
        if (terminal && !havePseudoTerminal()) {
            GTEST_SKIP() << noPseudoTerminal << "; checked on a pipe only";
        }
        Invocation invocation{c.arguments};
        invocation.terminal = terminal;
        const Outcome outcome = runByterange(invocation);
        EXPECT_EQ(outcome.output, c.output) << (terminal ? "on a terminal" : "on a pipe");
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.errors, "");
    }
}

// This holds the name byterange, so it fits only rows whose argument 0 is exactly that. A row with
// another program name spells the hint out, as ProgramNameInHint does.
const std::string unknownTail = "please run 'byterange help' for check";

// The command word must match exactly: another case, a prefix, a longer word or a trailing blank
// makes it unknown. A missing word shows the usage screen with status 0, but an empty word is an
// unknown command with status 255.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, CommandLine,
    ::testing::Values(
        CommandLineCase{"NoCommandWord", {"byterange"}, usageScreen("byterange"), 0},
        CommandLineCase{"Help", {"tool", "help"}, usageScreen("tool"), 0},
        CommandLineCase{"HelpIgnoresArguments", {"tool", "help", "x", "y"}, usageScreen("tool"), 0},
        CommandLineCase{"ProgramNameWithBlanks",
                        {"/opt/my tools/byterange", "help"},
                        usageScreen("/opt/my tools/byterange"),
                        0},
        CommandLineCase{"EmptyProgramName", {""}, usageScreen(""), 0},
        CommandLineCase{"UpperCase",
                        {"byterange", "HELP"},
                        lines({"Error: unknown command:HELP", unknownTail}),
                        255},
        CommandLineCase{"CapitalisedCopy",
                        {"byterange", "Copy"},
                        lines({"Error: unknown command:Copy", unknownTail}),
                        255},
        CommandLineCase{"Prefix",
                        {"byterange", "cop"},
                        lines({"Error: unknown command:cop", unknownTail}),
                        255},
        CommandLineCase{"LongerWord",
                        {"byterange", "copyx", "a"},
                        lines({"Error: unknown command:copyx", unknownTail}),
                        255},
        CommandLineCase{"TrailingBlank",
                        {"byterange", "copy "},
                        lines({"Error: unknown command:copy ", unknownTail}),
                        255},
        CommandLineCase{
            "EmptyWord", {"byterange", ""}, lines({"Error: unknown command:", unknownTail}), 255},
        CommandLineCase{"ProgramNameInHint",
                        {"./b y", "nope"},
                        lines({"Error: unknown command:nope", "please run './b y help' for check"}),
                        255}),
    [](const auto& info) { return std::string(info.param.name); });

// The Japanese line of the usage screen as each character set shows it.
struct CharsetCase {
    const char* name;
    // Entries have the form NAME=value. The empty list is the case of no locale variable at all.
    std::vector<std::string> environment;
    std::string commandLine; // the third line of the usage screen
};

// The plain tests below can use the same suite name because the rows of this fixture are
// registered under Locales/Charset. Those tests must stay TEST, since they do not take a
// parameter.
class Charset : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(Charset, ConvertsTheUsageScreen) {
    Invocation invocation{{"byterange"}};
    invocation.environment = GetParam().environment;
    const Outcome outcome = runByterange(invocation);
    // The line is found by its ASCII beginning, which has the same bytes in each character set
    // tested here. The assertion must come before substr, which throws when the start is npos.
    const std::size_t start = outcome.output.find("help :");
    ASSERT_NE(start, std::string::npos);
    // The + 1 takes in the line end, so a row also checks that nothing stands between the text and
    // the newline. For "help :\n" the newline is 6 bytes after the start and 7 bytes are compared.
    EXPECT_EQ(outcome.output.substr(start, outcome.output.find('\n', start) - start + 1),
              GetParam().commandLine);
    EXPECT_EQ(outcome.status, 0);
}

// Rows with two variables also fix which one wins: LC_CTYPE over LANG, and LC_ALL over LANG. In
// EUC-JP each of the eight Japanese characters takes two bytes, so 16 bytes follow the "help :".
INSTANTIATE_TEST_SUITE_P(
    Locales, Charset,
    ::testing::Values(
        CharsetCase{"CUtf8", {"LC_ALL=C.UTF-8"}, "help :このヘルプを表示\n"},
        // A machine with no locale set is taken as a UTF-8 machine.
        CharsetCase{"PlainC", {"LC_ALL=C"}, "help :このヘルプを表示\n"},
        CharsetCase{"NoLocaleAtAll", {}, "help :このヘルプを表示\n"},
        // A locale that is not installed still names its character set, which iconv converts
        // to without the locale: no such locale as xx_XX exists anywhere.
        CharsetCase{"UninstalledUtf8Locale", {"LANG=xx_XX.UTF-8"}, "help :このヘルプを表示\n"},
        CharsetCase{"UninstalledUtf8LocaleInCtype",
                    {"LANG=C", "LC_CTYPE=xx_XX.utf8"},
                    "help :このヘルプを表示\n"},
        // "help :このヘルプを表示" in EUC-JP.
        CharsetCase{"UninstalledEucJpLocale",
                    {"LC_ALL=xx_XX.eucJP", "LANG=C.UTF-8"},
                    "help :\xA4\xB3\xA4\xCE\xA5\xD8\xA5\xEB\xA5\xD7\xA4\xF2\xC9\xBD\xBC\xA8\n"},
        // An unknown locale whose character set iconv does not know either: every character
        // above U+00FF vanishes.
        CharsetCase{"UnknownLocale", {"LC_ALL=xx_XX.NOPE"}, "help :\n"},
        CharsetCase{"UnknownLocaleWithoutCharset", {"LANG=xx_XX"}, "help :\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Japanese usage screen reaches its own audience where their locale is not generated, as
// on a fresh machine or in a container.
TEST(Charset, JapaneseUtf8LocaleNotInstalledShowsTheJapaneseScreen) {
    // newlocale only probes for the locale and leaves the one of the test process alone. The
    // handle is freed before the skip, because GTEST_SKIP returns at once.
    if (locale_t installed = newlocale(LC_CTYPE_MASK, "ja_JP.UTF-8", nullptr)) {
        freelocale(installed);
        GTEST_SKIP() << "ja_JP.UTF-8 is installed here; this case is about a machine without it";
    }
    Invocation invocation{{"byterange", "help"}};
    invocation.environment = {"LANG=ja_JP.UTF-8"};
    const Outcome outcome = runByterange(invocation);
    EXPECT_EQ(outcome.output, usageScreen("byterange"));
    EXPECT_EQ(outcome.status, 0);
}

TEST(Charset, UnknownLocaleWritesLatin1AsSingleBytes) {
    // The word ends in U+00E9 (C3 A9 in UTF-8) and U+30C7 (E3 83 87). The first fits in one byte
    // and goes out as E9; the second is above U+00FF and vanishes.
    Invocation invocation{{"byterange", "unknown-\xC3\xA9\xE3\x83\x87"}};
    invocation.environment = {"LC_ALL=xx_XX.NOPE"};
    const Outcome outcome = runByterange(invocation);
    // Only the first line is compared, as the hint follows it. If no newline were printed, npos +
    // 1 would wrap to 0 and the comparison would fail on an empty string.
    EXPECT_EQ(outcome.output.substr(0, outcome.output.find('\n') + 1),
              "Error: unknown command:unknown-\xE9\n");
}

TEST(Charset, CharacterAboveFffIsLeftOutUnderUtf8) {
    // U+1F601 goes out as two surrogate halves, neither of which UTF-8 can represent.
    const Outcome outcome = runByterange({{"byterange", "a\xF0\x9F\x98\x81z"}});
    // The halves are D83D and DE01. The letters on both sides show that the loss stops at that
    // character and the rest of the word still goes out.
    EXPECT_EQ(outcome.output.substr(0, outcome.output.find('\n') + 1),
              "Error: unknown command:az\n");
}

TEST(Charset, EucJpLocaleConvertsJapanese) {
    // Builds an EUC-JP locale in the scratch folder, so that nothing is installed system-wide.
    ScratchFolder scratch;
    const std::string build =
        "localedef -i ja_JP -f EUC-JP " + scratch.pathOf("ja_JP.EUC-JP") + " >/dev/null 2>&1";
    // A nonzero status, also the one the shell gives when localedef does not exist, skips the test
    // instead of failing it.
    if (std::system(build.c_str()) != 0) {
        GTEST_SKIP() << "localedef cannot build ja_JP.EUC-JP here";
    }
    Invocation invocation{{"byterange"}};
    // LOCPATH makes the C library look for locales in the scratch folder, so the value of LC_ALL
    // has to be the name the locale was built under.
    invocation.environment = {"LOCPATH=" + scratch.path, "LC_ALL=ja_JP.EUC-JP"};
    const Outcome outcome = runByterange(invocation);
    // "help :このヘルプを表示" in EUC-JP.
    EXPECT_NE(outcome.output.find("help :\xA4\xB3\xA4\xCE\xA5\xD8\xA5\xEB\xA5\xD7\xA4\xF2\xC9\xBD"
                                  "\xBC\xA8\n"),
              std::string::npos);
}

// A locale whose name says UTF-8 is taken as UTF-8 without being loaded: setlocale refuses one
// whose data has another character set, so loading it could give nothing else.
TEST(Charset, LocaleNamedUtf8WithLatin1DataIsUtf8) {
    ScratchFolder scratch;
    // Both locales are built from the same Latin-1 definition and differ only in name, so a
    // difference in output can come only from the name. The && makes the status nonzero if either
    // build fails.
    const std::string build = "localedef -i en_US -f ISO-8859-1 " +
                              scratch.pathOf("xx_XX.UTF-8") + " >/dev/null 2>&1 && localedef " +
                              "-i en_US -f ISO-8859-1 " + scratch.pathOf("xx_XX.ISO-8859-1") +
                              " >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) {
        GTEST_SKIP() << "localedef cannot build en_US locales here";
    }
    // The second pair is the control: it shows that the Latin-1 data does load from this folder,
    // giving the single byte E9, while the name with UTF-8 keeps C3 A9.
    for (const auto& [locale, line] :
         {std::pair<std::string, std::string>{"xx_XX.UTF-8", "Error: unknown command:\xC3\xA9\n"},
          {"xx_XX.ISO-8859-1", "Error: unknown command:\xE9\n"}}) {
        Invocation invocation{{"byterange", "\xC3\xA9"}};
        invocation.environment = {"LOCPATH=" + scratch.path, "LC_ALL=" + locale};
        const Outcome outcome = runByterange(invocation);
        EXPECT_EQ(outcome.output.substr(0, outcome.output.find('\n') + 1), line) << locale;
    }
}

TEST(FailureReport, MalformedWordReportsFirstThenThePartialLine) {
    for (const bool terminal : {false, true}) {
        if (terminal && !havePseudoTerminal()) {
            GTEST_SKIP() << noPseudoTerminal << "; checked on a pipe only";
        }
        // The literal is split because a hex escape takes in as many hex digits as follow:
        // unsplit, the c and d would become part of \xFF.
        Invocation invocation{{"byterange", "ab\xFF"
                                            "cd"}};
        invocation.terminal = terminal;
        const Outcome outcome = runByterange(invocation);
        // The report bypasses the buffer; the characters before the fault follow at the end,
        // without a line end.
        EXPECT_THAT(outcome.output,
                    ::testing::MatchesRegex("malformed text@src/console/[a-z_]+\\.cpp\\([0-9]+\\): "
                                            "invalid UTF-8 sequence\nError: unknown command:ab"));
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.errors, "");
    }
}

TEST(FailureReport, BufferedLinesFollowTheReportOnAPipeOnly) {
    ScratchFolder scratch;
    scratch.write("src.bin", countingBytes(10));
    // The first piece is good and prints its "st=0 ed=1" line before the x of the second ends the
    // run, so there are lines waiting when the report is written.
    Invocation invocation{{"byterange", "copy", "src.bin", "0-1,2-x", "out.bin"}};
    invocation.folder = scratch.path;
    const std::string commandLines =
        lines({"Run: copy arg=3", R"(["src.bin", "0-1,2-x", "out.bin"])", "st=0 ed=1"});
    const std::string report = "conversion error@src/commands/value_syntax.cpp(";
    const std::string message = "Unexpected 'x' when converting from type string to type uint\n";

    const Outcome piped = runByterange(invocation);
    // rfind with position 0 can match only at the start, so this is a prefix test. The line number
    // that follows the prefix is left unchecked.
    EXPECT_EQ(piped.output.rfind(report, 0), 0u) << piped.output;
    // On a pipe the buffered lines must be the very last thing in the output, after the report.
    EXPECT_EQ(piped.output.substr(piped.output.size() - commandLines.size()), commandLines);
    EXPECT_NE(piped.output.find("): " + message), std::string::npos);
    EXPECT_EQ(piped.status, 1);

    if (!havePseudoTerminal()) {
        GTEST_SKIP() << noPseudoTerminal << "; checked on a pipe only";
    }
    invocation.terminal = true;
    const Outcome shown = runByterange(invocation);
    // On a terminal the order is the reverse: the command's lines are already out when the report
    // is written.
    EXPECT_EQ(shown.output.rfind(commandLines + report, 0), 0u) << shown.output;
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(scratch.entries().count("out.bin"), 0u);
}

TEST(Output, ClosedPipeDoesNotChangeTheStatusNorSpeakOnStandardError) {
    ScratchFolder scratch;
    // The reader, true, exits without reading, so the program may write into a closed pipe.
    // PIPESTATUS[0] picks the program's status instead of that of true; it belongs to bash, hence
    // the explicit bash inside the shell that system starts.
    const std::string command = "bash -c '" BYTERANGE_PROGRAM " help 2>" + scratch.pathOf("err") +
                                " | true; exit ${PIPESTATUS[0]}'";
    const int status = std::system(command.c_str());
    // A program ended by SIGPIPE would show here as 128 + 13 = 141.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(scratch.read("err"), "");
}

} // namespace
} // namespace byterange::testing

// End-to-end tests of the fill command and of the argument list as the echo line shows it.
#include <gtest/gtest.h>

#include "e2e/command_case.h"
#include "e2e/run_program.h"

namespace byterange::testing {
namespace {

class Fill : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Fill, EchoesAndTouchesNoFile) {
    checkCommandCase(GetParam());
}

const Files someFile = {{"a.bin", "abc"}};

INSTANTIATE_TEST_SUITE_P(
    Commands, Fill,
    ::testing::Values(CommandCase{"FourArguments",
                                  {"fill", "a.bin", "0-3", "5", "o.bin"},
                                  someFile,
                                  "Run: fill arg=4\n[\"a.bin\", \"0-3\", \"5\", \"o.bin\"]\n",
                                  0},
                      CommandCase{"NoArguments", {"fill"}, {}, "Run: fill arg=0\n[]\n", 0},
                      CommandCase{"MissingFileAndBadRange",
                                  {"fill", "nothere", "5-2"},
                                  {},
                                  "Run: fill arg=2\n[\"nothere\", \"5-2\"]\n",
                                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each element of the list as the echo line renders it.
struct RenderingCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string rendering;
};

class Rendering : public ::testing::TestWithParam<RenderingCase> {};

TEST_P(Rendering, ShowsEachArgumentVisibly) {
    std::vector<std::string> arguments = {"fill"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const std::string count = std::to_string(GetParam().arguments.size());
    checkCommandCase(
        {"", arguments, {}, "Run: fill arg=" + count + "\n" + GetParam().rendering + "\n", 0});
}

INSTANTIATE_TEST_SUITE_P(
    Elements, Rendering,
    ::testing::Values(
        RenderingCase{"Empty", {""}, R"([""])"},
        RenderingCase{"Two", {"a.bin", "0-$10"}, R"(["a.bin", "0-$10"])"},
        RenderingCase{"Quotes", {"say \"hi\""}, R"(["say \"hi\""])"},
        RenderingCase{"Backslashes", {"C:\\tmp\\x.bin"}, R"(["C:\\tmp\\x.bin"])"},
        RenderingCase{"Apostrophe", {"it's"}, R"(["it's"])"},
        RenderingCase{"Tab", {"a\tb"}, R"(["a\tb"])"},
        // A NUL cannot pass through a command line here; the unit tests cover it.
        RenderingCase{"Controls", {"\x1B\x7F"}, R"(["\x1B\x7F"])"},
        RenderingCase{"LatinAndSoftHyphen", {"\u00E9\u00AD"}, "[\"\u00E9\\xAD\"]"},
        RenderingCase{"Japanese", {"データ.bin"}, R"(["データ.bin"])"},
        RenderingCase{"LetterNewerThanItsClass", {"\u0524"}, R"(["\u0524"])"},
        RenderingCase{"FormatAndSeparators", {"\u200B\u2028\uFEFF"}, R"(["\u200B\u2028\uFEFF"])"},
        // U+1F601 is graphic and stays itself in the list, but the output path then drops
        // both of its halves; the escape of U+1F600 shows.
        RenderingCase{"AboveFfff", {"\U0001F601\U0001F600"}, R"(["\U0001F600"])"},
        RenderingCase{"NotUtf8", {"\xFF\xFE"}, R"([x"FF FE"c])"},
        RenderingCase{"NonCharacter", {"a\uFFFE"}, R"([x"61 EF BF BE"c])"},
        RenderingCase{"StrayContinuations", {"\x80\x80"}, R"([x"80 80"c])"},
        RenderingCase{"MalformedLate", {"ok\xC3"}, R"([x"6F 6B C3"c])"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange::testing

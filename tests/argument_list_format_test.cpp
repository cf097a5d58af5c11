// Tests of the rendering of argument lists, including what a command line cannot carry here
// (a NUL).
#include <gtest/gtest.h>

#include "console/console.h"
#include "console/utf8.h"

namespace byterange {
namespace {

std::string render(std::vector<std::string_view> list) {
    return formatArgumentList(list);
}

TEST(FormatArgumentList, Renderings) {
    using namespace std::string_view_literals;
    EXPECT_EQ(render({}), "[]");
    EXPECT_EQ(render({""}), R"([""])");
    EXPECT_EQ(render({"a.bin", "0-$10"}), R"(["a.bin", "0-$10"])");
    EXPECT_EQ(render({"\0\x1B\x7F"sv}), R"(["\x00\x1B\x7F"])");
    EXPECT_EQ(render({"\a\b\t\n\v\f\r\x0E"}), R"(["\a\b\t\n\v\f\r\x0E"])");
    EXPECT_EQ(render({"\xC2\x80\xC2\x9F"}), R"(["\x80\x9F"])");
    EXPECT_EQ(render({"\U0001F601\U0001F600\U000E0001"}), "[\"\U0001F601\\U0001F600\\U000E0001\"]");
    EXPECT_EQ(render({"\uFFFF"}), R"([x"EF BF BF"c])");
    // A malformed element is dumped whole; its neighbours keep their quoted form.
    EXPECT_EQ(render({"ok", "bad\xE3\x83", "\"q\""}), R"(["ok", x"62 61 64 E3 83"c, "\"q\""])");
}

TEST(FormatArgumentList, ResultIsAlwaysWellFormed) {
    // Every single byte and every pair of bytes, as an element of its own.
    std::string element(2, '\0');
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            element[0] = static_cast<char>(first);
            element[1] = static_cast<char>(second);
            const std::string_view one[] = {std::string_view(element).substr(0, 1), element};
            ASSERT_TRUE(isWellFormedUtf8(formatArgumentList(one))) << first << " " << second;
        }
    }
}

} // namespace
} // namespace byterange

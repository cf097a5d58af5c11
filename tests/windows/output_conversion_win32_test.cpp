// Tests of the conversion of text for standard output through Windows code pages given
// explicitly: Japanese (932), the United States OEM page (437), Western (1252) and UTF-8.
#include "console/output_conversion.h"

#include <gtest/gtest.h>

#include "console/console_win32.h"

namespace byterange {
namespace {

std::string converted(std::string_view text) {
    std::string out;
    EXPECT_TRUE(convertForOutput(text, OutputCharset::Native, out));
    return out;
}

struct CodePageCase {
    unsigned codePage;
    std::string text;
    std::string expected;
};

TEST(OutputConversion, CodePages) {
    const CodePageCase cases[] = {
        // Japanese as two-byte sequences; half-width katakana U+FF76 U+FF85 take one byte.
        {932, "aデータb",
         "a\x83\x66\x81\x5B\x83\x5E"
         "b"},
        {932, "\xEF\xBD\xB6\xEF\xBE\x85", "\xB6\xC5"},
        // U+1F601: each surrogate half is converted alone and has no form of its own.
        {932, "a\xF0\x9F\x98\x81z", "az"},
        // A code page without Japanese leaves it out and keeps the rest.
        {437, "aデータ\xC3\xA9z", "a\x82z"},
        {437, "\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93", "\xB0\xB1\xB2"},
        {1252, "\xE2\x82\xAC \xC3\xA9 データ", "\x80 \xE9 "},
        {1252, "\xE2\x80\x9Cq\xE2\x80\x9D", "\x93q\x94"},
        // UTF-8 converts without flags, so everything up to U+FFFF shows.
        {65001, "aデータ\xC3\xA9\xE2\x82\xAC", "aデータ\xC3\xA9\xE2\x82\xAC"},
        {65001, "\xEF\xBF\xBD\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBF"},
        {65001, "a\xF0\x9F\x98\x81z", "az"},
        // Line ends pass unchanged; text mode adds the carriage returns later.
        {932, "a\r\nb\n", "a\r\nb\n"},
    };
    for (const CodePageCase& c : cases) {
        ASSERT_TRUE(openNativeCodePage(c.codePage)) << c.codePage;
        EXPECT_EQ(converted(c.text), c.expected) << c.codePage << ": " << c.text;
    }
}

TEST(OutputConversion, CodePageThatCannotBeSetLeavesTheConversionAsItWas) {
    ASSERT_TRUE(openNativeCodePage(1252));
    // 0 is what a process without a console is told; 1 names no code page at all.
    for (const unsigned codePage : {0u, 1u, 12345u}) {
        EXPECT_FALSE(openNativeCodePage(codePage)) << codePage;
        EXPECT_EQ(converted("\xC3\xA9"), "\xE9") << codePage;
    }
}

TEST(OutputConversion, MalformedTextStopsAfterWhatCameBefore) {
    for (const unsigned codePage : {932u, 65001u}) {
        ASSERT_TRUE(openNativeCodePage(codePage));
        std::string out = "kept:";
        EXPECT_FALSE(convertForOutput("ab\xFF"
                                      "cd",
                                      OutputCharset::Native, out));
        EXPECT_EQ(out, "kept:ab") << codePage;
    }
}

} // namespace
} // namespace byterange

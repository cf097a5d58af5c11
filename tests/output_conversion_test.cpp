// Tests of the conversion of text for standard output, under UTF-8, the fallback, and native
// character sets that iconv provides.
#include "console/output_conversion.h"

#include <gtest/gtest.h>

#include "console/console_posix.h"

namespace byterange {
namespace {

std::string converted(std::string_view text, OutputCharset charset) {
    std::string out;
    EXPECT_TRUE(convertForOutput(text, charset, out));
    return out;
}

TEST(OutputConversion, Utf8KeepsWhatFitsInOneUnitAndDropsTheRest) {
    EXPECT_EQ(converted("abc \xC3\xA9 データ", OutputCharset::Utf8), "abc \xC3\xA9 データ");
    // U+1F601: each surrogate half alone has no form in UTF-8.
    EXPECT_EQ(converted("a\xF0\x9F\x98\x81z", OutputCharset::Utf8), "az");
    EXPECT_EQ(converted("\xEF\xBF\xBF", OutputCharset::Utf8), "\xEF\xBF\xBF");
}

TEST(OutputConversion, FallbackWritesLatin1BytesOnly) {
    EXPECT_EQ(converted("a\xC3\xA9\xC3\xBF\xC4\x80z", OutputCharset::Fallback), "a\xE9\xFFz");
    EXPECT_EQ(converted("データ\n", OutputCharset::Fallback), "\n");
}

TEST(OutputConversion, MalformedTextStopsAfterWhatCameBefore) {
    for (const OutputCharset charset : {OutputCharset::Utf8, OutputCharset::Fallback}) {
        std::string out = "kept:";
        EXPECT_FALSE(convertForOutput("ab\xFF"
                                      "cd",
                                      charset, out));
        EXPECT_EQ(out, "kept:ab");
    }
}

struct NativeCase {
    const char* charset;
    std::string text;
    std::string expected;
};

TEST(OutputConversion, NativeCharsets) {
    const NativeCase cases[] = {
        // Japanese as two-byte sequences.
        {"EUC-JP", "aデータ", "a\xA5\xC7\xA1\xBC\xA5\xBF"},
        {"SHIFT_JIS", "aデータ", "a\x83\x66\x81\x5B\x83\x5E"},
        // A character set without Japanese leaves it out and keeps the rest.
        {"CP437", "aデータ\xC3\xA9z", "a\x82z"},
        {"CP1252", "\xE2\x82\xAC \xC3\xA9 データ", "\x80 \xE9 "},
        // Nothing is approximated: no transliteration of what the set lacks.
        {"ISO-8859-1", "\xE2\x80\x9Cq\xE2\x80\x9D", "q"},
        {"UTF-8", "a\xF0\x9F\x98\x81z", "az"},
    };
    for (const NativeCase& c : cases) {
        ASSERT_TRUE(openNativeCharset(c.charset)) << c.charset;
        EXPECT_EQ(converted(c.text, OutputCharset::Native), c.expected) << c.charset;
    }
}

} // namespace
} // namespace byterange

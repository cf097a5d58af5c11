// Tests of the character set taken from a locale's name where the locale is not installed:
// the part after the dot decides, and a name that says nothing iconv knows leaves the fallback.
#include <gtest/gtest.h>

#include <cctype>

#include "console/console_posix.h"
#include "console/output_conversion.h"

namespace byterange {
namespace {

struct LocaleNameCase {
    const char* name;
    OutputCharset charset;
    std::string text;
    std::string expected; // the text as the terminal receives it
};

class LocaleNameCharset : public ::testing::TestWithParam<LocaleNameCase> {};

TEST_P(LocaleNameCharset, ConvertsAsTheNameSays) {
    const LocaleNameCase& c = GetParam();
    const OutputCharset charset = openCharsetOfLocaleName(c.name);
    EXPECT_EQ(charset, c.charset);
    std::string out;
    EXPECT_TRUE(convertForOutput(c.text, charset, out));
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LocaleNameCharset,
    ::testing::Values(
        LocaleNameCase{"ja_JP.UTF-8", OutputCharset::Utf8, "aデータ", "aデータ"},
        LocaleNameCase{"ja_JP.utf8", OutputCharset::Utf8, "aデータ", "aデータ"},
        // "データ" in EUC-JP and in Shift_JIS.
        LocaleNameCase{"ja_JP.eucJP", OutputCharset::Native, "aデータ",
                       "a\xA5\xC7\xA1\xBC\xA5\xBF"},
        LocaleNameCase{"ja_JP.SJIS", OutputCharset::Native, "aデータ", "a\x83\x66\x81\x5B\x83\x5E"},
        // U+00E9 is one byte in Latin-1; Japanese has no form there and is left out.
        LocaleNameCase{"de_DE.ISO-8859-1", OutputCharset::Native, "\xC3\xA9 データ", "\xE9 "},
        // The modifier after "@" is not part of the character set: U+20AC is 0xA4 in Latin-9.
        LocaleNameCase{"de_DE.ISO-8859-15@euro", OutputCharset::Native, "\xE2\x82\xAC", "\xA4"},
        // Without a character set in the name, the fallback: up to U+00FF as one byte each.
        LocaleNameCase{"ja_JP", OutputCharset::Fallback, "\xC3\xA9データ", "\xE9"},
        LocaleNameCase{"ja_JP.", OutputCharset::Fallback, "\xC3\xA9データ", "\xE9"},
        LocaleNameCase{"", OutputCharset::Fallback, "\xC3\xA9データ", "\xE9"},
        LocaleNameCase{"ja_JP.NO-SUCH-CHARSET", OutputCharset::Fallback, "\xC3\xA9データ", "\xE9"},
        // iconv options would approximate what the set lacks ("e" for U+00E9): not taken.
        LocaleNameCase{"C.ASCII//TRANSLIT", OutputCharset::Fallback, "\xC3\xA9データ", "\xE9"}),
    [](const auto& info) {
        std::string name;
        for (const char ch : std::string(info.param.name)) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return "Name_" + name;
    });

} // namespace
} // namespace byterange

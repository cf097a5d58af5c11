// Tests of the strict UTF-8 decoder: every scalar value round-trips, and every malformed form
// is refused. Inputs are copied into exact-size buffers so that an overread shows under the
// address sanitizer.
#include "console/utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace byterange {
namespace {

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

DecodedChar decodeExact(const std::string& bytes) {
    const auto copy = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return decodeUtf8(std::string_view(copy.get(), bytes.size()), 0);
}

TEST(Utf8, EveryScalarValueDecodes) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const std::string bytes = encode(c);
        const DecodedChar decoded = decodeExact(bytes);
        ASSERT_EQ(decoded.length, bytes.size()) << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(decoded.codePoint, c);
    }
}

TEST(Utf8, EverySurrogateIsMalformed) {
    for (char32_t c = 0xD800; c <= 0xDFFF; ++c) {
        ASSERT_EQ(decodeExact(encode(c)).length, 0u) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Utf8, MalformedForms) {
    const char* const cases[] = {
        "\x80",                 // continuation byte where a character starts
        "\xBF",                 // the last continuation byte
        "\xC0\x80",             // overlong U+0000
        "\xC1\xBF",             // overlong U+007F
        "\xE0\x80\x80",         // overlong U+0000 in three bytes
        "\xE0\x9F\xBF",         // overlong U+07FF
        "\xF0\x80\x80\x80",     // overlong in four bytes
        "\xF0\x8F\xBF\xBF",     // overlong U+FFFF
        "\xF4\x90\x80\x80",     // U+110000, above the last code point
        "\xF5\x80\x80\x80",     // lead byte beyond U+10FFFF
        "\xF8\x88\x80\x80\x80", // five-byte form
        "\xFE",
        "\xFF",
        "\xC3",         // cut short by the end
        "\xE3\x83",     // cut short by the end
        "\xF0\x9F\x98", // cut short by the end
        "\xC3\x41",     // second byte not a continuation
        "\xE3\x83\xC3", // third byte not a continuation
    };
    for (const char* bytes : cases) {
        EXPECT_EQ(decodeExact(bytes).length, 0u) << bytes;
        EXPECT_FALSE(isWellFormedUtf8(bytes));
    }
}

TEST(Utf8, WellFormedTexts) {
    EXPECT_TRUE(isWellFormedUtf8(""));
    EXPECT_TRUE(isWellFormedUtf8("plain"));
    EXPECT_TRUE(isWellFormedUtf8("データ.bin \xF0\x9F\x98\x81 \xEF\xBF\xBF"));
    EXPECT_FALSE(isWellFormedUtf8("good then \xFF"));
}

} // namespace
} // namespace byterange

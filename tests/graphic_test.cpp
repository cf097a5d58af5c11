// Tests for the graphic character check and the generated range table behind it.
#include "console/graphic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console/graphic_table.h"

namespace byterange {
namespace {

struct GraphicCase {
    char32_t codePoint;
    bool expected;
    const char* character;
};

std::string describe(const GraphicCase& entry) {
    char label[16];
    std::snprintf(label, sizeof label, "U+%04X", static_cast<unsigned>(entry.codePoint));
    return std::string(label) + " " + entry.character;
}

// Each row pins down one boundary: which Unicode release a class comes from, the
// characters that must stay non-graphic, and the ones output quoting relies on.
constexpr GraphicCase kGraphicCases[] = {
    {0x0000, false, "NULL control"},
    {0x001B, false, "ESCAPE control"},
    {0x007F, false, "DELETE control"},
    {0x0020, true, "SPACE"},
    {0x0022, true, "QUOTATION MARK"},
    {0x0027, true, "APOSTROPHE"},
    {0x005C, true, "REVERSE SOLIDUS"},
    {0x0041, true, "LATIN CAPITAL LETTER A"},
    {0x00A0, true, "NO-BREAK SPACE"},
    {0x00AD, false, "SOFT HYPHEN (format)"},
    {0x00E9, true, "LATIN SMALL LETTER E WITH ACUTE"},
    {0x0378, false, "unassigned in the Greek block"},
    {0x0524, false, "CYRILLIC CAPITAL LETTER PE WITH DESCENDER (letter new in 5.1)"},
    {0x180E, true, "MONGOLIAN VOWEL SEPARATOR (listed space)"},
    {0x200A, true, "HAIR SPACE (end of the listed space run)"},
    {0x200B, false, "ZERO WIDTH SPACE (format)"},
    {0x2028, false, "LINE SEPARATOR"},
    {0x2029, false, "PARAGRAPH SEPARATOR"},
    {0x20B9, true, "INDIAN RUPEE SIGN (currency new in 6.0)"},
    {0x20BA, false, "TURKISH LIRA SIGN (currency new in 6.2)"},
    {0x3000, true, "IDEOGRAPHIC SPACE"},
    {0x30C7, true, "KATAKANA LETTER DE"},
    {0x9FBB, true, "CJK ideograph, last one assigned by 5.0"},
    {0x9FBC, false, "CJK ideograph new in 5.1"},
    {0xD800, false, "first high surrogate"},
    {0xE000, false, "first private use character"},
    {0xFEFF, false, "ZERO WIDTH NO-BREAK SPACE (format)"},
    {0xFFFE, false, "noncharacter"},
    {0xFFFF, false, "noncharacter"},
    {0x1F600, false, "GRINNING FACE (symbol new in 6.1)"},
    {0x1F601, true, "GRINNING FACE WITH SMILING EYES (symbol new in 6.0)"},
    {0x10FFFF, false, "last code point, a noncharacter"},
    {0x110000, false, "first value past the code space"},
    {0xFFFFFFFF, false, "largest char32_t value"},
};

TEST(IsGraphicTest, ClassifiesKnownCharacters) {
    for (const GraphicCase& entry : kGraphicCases) {
        EXPECT_EQ(isGraphic(entry.codePoint), entry.expected) << describe(entry);
    }
}

TEST(GraphicRangesTest, AreSortedDisjointCoalescedAndInCodeSpace) {
    ASSERT_FALSE(graphicRanges.empty());
    for (std::size_t i = 0; i < graphicRanges.size(); ++i) {
        const CodePointRange& range = graphicRanges[i];
        EXPECT_LE(range.first, range.last) << "range " << i;
        EXPECT_LE(range.last, char32_t{0x10FFFF}) << "range " << i;
        if (i > 0) {
            // A gap of at least one code point is required, otherwise the two
            // ranges should have been merged by the generator.
            EXPECT_GT(range.first, graphicRanges[i - 1].last + 1) << "range " << i;
        }
    }
}

// Walks the whole code space once against a plain linear reading of the table, which
// catches off-by-one errors in both the fast path and the binary search.
TEST(IsGraphicTest, MatchesLinearScanOverWholeCodeSpace) {
    std::size_t rangeIndex = 0;
    std::size_t mismatches = 0;
    for (char32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
        while (rangeIndex < graphicRanges.size() && graphicRanges[rangeIndex].last < codePoint) {
            ++rangeIndex;
        }
        const bool expected =
            rangeIndex < graphicRanges.size() && graphicRanges[rangeIndex].first <= codePoint;
        if (isGraphic(codePoint) != expected && ++mismatches <= 10) {
            ADD_FAILURE() << "mismatch at U+" << std::hex << std::uppercase
                          << static_cast<unsigned>(codePoint);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
} // namespace byterange

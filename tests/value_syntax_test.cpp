// Tests of list splitting and value conversion, row for row with the syntax's tables.
#include "commands/value_syntax.h"

#include <gtest/gtest.h>

#include "console/failure.h"

namespace byterange {
namespace {

// Tables of input texts are run through splitList and parseValue, and each row's text is added to
// its check's message, so a failing row can be told from its neighbours. Splitting is checked for
// the pieces and, separately, for where they point; conversion for the value returned or the
// Failure thrown. The views in the rows refer to string literals, which outlive the loops.
struct SplitCase {
    std::string_view text;
    std::string_view separator;
    // In order, empty pieces included: n separators give n + 1 pieces, so ",," gives three. Empty
    // text is the exception and gives none.
    std::vector<std::string_view> pieces;
};

TEST(SplitList, Pieces) {
    const SplitCase cases[] = {
        {"", ",", {}},
        {"0-15", ",", {"0-15"}},
        {"0-15,32-47", ",", {"0-15", "32-47"}},
        {",0-15", ",", {"", "0-15"}},
        {"0-15,", ",", {"0-15", ""}},
        {"0-15,,32-47", ",", {"0-15", "", "32-47"}},
        {",", ",", {"", ""}},
        {",,", ",", {"", "", ""}},
        {"0-15", "-", {"0", "15"}},
        {"1-2-3", "-", {"1", "2", "3"}},
        {"-", "-", {"", ""}},
        {" 1 - 2 ", "-", {" 1 ", " 2 "}},
    };
    for (const SplitCase& c : cases) {
        // Views compare by content, so a piece held in other storage would pass here too; the next
        // test checks the addresses.
        EXPECT_EQ(splitList(c.text, c.separator), c.pieces) << c.text;
    }
}

TEST(SplitList, PiecesAreViewsIntoTheText) {
    const std::string text = "0-1,2-3";
    const auto pieces = splitList(text, ",");
    // Must be an ASSERT: going on with fewer pieces would index past the end of the vector.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].data(), text.data());
    // The second piece starts at offset 4, after the three characters of "0-1" and the comma.
    EXPECT_EQ(pieces[1].data(), text.data() + 4);
}

struct ValueCase {
    std::string_view text;
    std::uint32_t value;
};

TEST(ParseValue, Converts) {
    // A leading $ selects base 16, where b is a digit: $100b is 4096 + 11 = 4107. Leading zeros do
    // not count towards overflow, however many there are.
    const ValueCase cases[] = {
        {"0", 0},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"$ff", 255},
        {"$FF", 255},
        {"$fF", 255},
        {"$000000000000FF", 255},
        {"$FFFFFFFF", 4294967295u},
        {"$100b", 4107},
        {"0000000000000000000004294967295", 4294967295u},
        {"429496729", 429496729u},
    };
    for (const ValueCase& c : cases) {
        EXPECT_EQ(parseValue(c.text), c.value) << c.text;
    }
}

struct FailureCase {
    std::string_view text;
    FailureKind kind;
    std::string message;
};

const std::string decimalTail = " when converting from type string to type uint";
// Expected only when the character straight after the $ is wrong or absent. Once a hexadecimal
// digit has been read, as in "$12x", the message ends with the decimal tail.
const std::string hexadecimalTail = " when converting from type string base 16 to type uint";

TEST(ParseValue, Fails) {
    const std::string overflow = "Overflow in integral conversion";
    // The limit is 4294967295, so 4294967296 is the first decimal value to overflow.
    const FailureCase cases[] = {
        {"4294967296", FailureKind::Overflow, overflow},
        {"4294967300", FailureKind::Overflow, overflow},
        {"$100000000", FailureKind::Overflow, overflow},
        {"$1FFFFFFFF", FailureKind::Overflow, overflow},
        {"99999999999x", FailureKind::Overflow, overflow}, // found before the x
        {"", FailureKind::Conversion, "Unexpected end of input" + decimalTail},
        {"$", FailureKind::Conversion, "Unexpected end of input" + hexadecimalTail},
        {"x12", FailureKind::Conversion, "Unexpected 'x'" + decimalTail},
        {"12x", FailureKind::Conversion, "Unexpected 'x'" + decimalTail},
        {"$x12", FailureKind::Conversion, "Unexpected 'x'" + hexadecimalTail},
        {"$12x", FailureKind::Conversion, "Unexpected 'x'" + decimalTail},
        {"0x10", FailureKind::Conversion, "Unexpected 'x'" + decimalTail},
        {"$$1", FailureKind::Conversion, "Unexpected '$'" + hexadecimalTail},
        {"1$", FailureKind::Conversion, "Unexpected '$'" + decimalTail},
        {"+5", FailureKind::Conversion, "Unexpected '+'" + decimalTail},
        {"-5", FailureKind::Conversion, "Unexpected '-'" + decimalTail},
        {"100b", FailureKind::Conversion, "Unexpected 'b'" + decimalTail},
        {"100s", FailureKind::Conversion, "Unexpected 's'" + decimalTail},
        {"100i", FailureKind::Conversion, "Unexpected 'i'" + decimalTail},
        {"100l", FailureKind::Conversion, "Unexpected 'l'" + decimalTail},
        {"$100s", FailureKind::Conversion, "Unexpected 's'" + decimalTail},
        {"$100l", FailureKind::Conversion, "Unexpected 'l'" + decimalTail},
        {"1 ", FailureKind::Conversion, "Unexpected ' '" + decimalTail},
        {" 1", FailureKind::Conversion, "Unexpected ' '" + decimalTail},
        {"'", FailureKind::Conversion, "Unexpected '''" + decimalTail},
        // A full-width digit one (U+FF11) is shown whole, not as its first byte.
        {"\xEF\xBC\x91", FailureKind::Conversion, "Unexpected '\xEF\xBC\x91'" + decimalTail},
        {"$\xEF\xBC\x91", FailureKind::Conversion, "Unexpected '\xEF\xBC\x91'" + hexadecimalTail},
        {"7\xF0\x9F\x98\x81", FailureKind::Conversion,
         "Unexpected '\xF0\x9F\x98\x81'" + decimalTail},
        // Bytes that are not UTF-8 cannot be quoted: they are malformed text.
        {"1\xFF", FailureKind::MalformedText, "invalid UTF-8 sequence"},
    };
    for (const FailureCase& c : cases) {
        try {
            parseValue(c.text);
            // Reached only when parseValue returns. It does not end the test, so the remaining
            // rows still run.
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind, c.kind) << c.text;
            EXPECT_EQ(failure.message, c.message) << c.text;
            // Compares the characters, not the pointers. Raising these failures from another
            // source file would break every row.
            EXPECT_STREQ(failure.sourceFile, "src/commands/value_syntax.cpp");
        }
    }
}

} // namespace
} // namespace byterange

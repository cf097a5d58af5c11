// Splitting of range and offset lists, and conversion of value texts.
#include "commands/value_syntax.h"

#include <string>

#include "console/failure.h"
#include "console/utf8.h"

namespace byterange {

namespace {

constexpr std::string_view decimalTail = " when converting from type string to type uint";
constexpr std::string_view hexadecimalTail =
    " when converting from type string base 16 to type uint";

// Gives -1 for anything that is no digit in this base, which is what stops the scan; letters count
// only in base 16.
int digitValue(char c, unsigned base) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (base == 16 && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (base == 16 && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "Unexpected " and the character at `pos` (whole, as UTF-8) or the end of input.
[[noreturn]] void raiseUnexpected(std::string_view digits, std::size_t pos, std::string_view tail) {
    std::string message = "Unexpected ";
    // Reached for an empty text and for a lone "$", whose digits are empty.
    if (pos == digits.size()) {
        message += "end of input";
    } else {
        const DecodedChar decoded = decodeUtf8(digits, pos);
        // A malformed sequence cannot be quoted as a character, so it raises a failure of its own
        // kind.
        if (decoded.length == 0) {
            throw Failure(FailureKind::MalformedText, "invalid UTF-8 sequence");
        }
        message += '\'';
        message += digits.substr(pos, decoded.length);
        message += '\'';
    }
    message += tail;
    throw Failure(FailureKind::Conversion, std::move(message));
}

} // namespace

// The pieces are views, so the text must outlive them. The separator must not be empty, since the
// search moves on by its length. Empty text gives no pieces, but "1," gives "1" and an empty
// piece.
std::vector<std::string_view> splitList(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    if (text.empty()) {
        return pieces;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

namespace {

// A value text read as far as its digits go.
struct ValueScan {
    std::string_view digits; // after the "$" of a hexadecimal value
    bool hexadecimal = false;
    std::uint32_t value = 0;
    std::size_t end = 0; // where the digits stopped
    bool overflow = false;
};

// Never throws on bad text: it records where and why it stopped, and lets `parseValue` raise or
// `valueIfWellFormed` return nothing from the same scan.
ValueScan scanValue(std::string_view text) {
    ValueScan scan;
    scan.hexadecimal = !text.empty() && text.front() == '$';
    const unsigned base = scan.hexadecimal ? 16 : 10;
    scan.digits = scan.hexadecimal ? text.substr(1) : text;
    for (; scan.end < scan.digits.size(); ++scan.end) {
        const int digit = digitValue(scan.digits[scan.end], base);
        if (digit < 0) {
            break;
        }
        // Checked before the digit is used, in a width that cannot wrap.
        const std::uint64_t next = std::uint64_t{scan.value} * base + static_cast<unsigned>(digit);
        // 4294967295 still fits; for 4294967296 the last step is 429496729 * 10 + 6, one too many.
        // `value` and `end` then stay as they were before that digit.
        if (next > 0xFFFFFFFFu) {
            scan.overflow = true;
            break;
        }
        scan.value = static_cast<std::uint32_t>(next);
    }
    return scan;
}

} // namespace

std::uint32_t parseValue(std::string_view text) {
    const ValueScan scan = scanValue(text);
    // Tested first because an overflow also stops short of the end, and would otherwise be
    // reported as an unexpected digit. "4294967296x" is therefore an overflow, its "x" never
    // looked at.
    if (scan.overflow) {
        throw Failure(FailureKind::Overflow, "Overflow in integral conversion");
    }
    if (scan.end == 0) {
        raiseUnexpected(scan.digits, scan.end, scan.hexadecimal ? hexadecimalTail : decimalTail);
    }
    // Digits were read but something follows them: "12x" names 'x'. The decimal tail is used here
    // for hexadecimal values too.
    if (scan.end < scan.digits.size()) {
        raiseUnexpected(scan.digits, scan.end, decimalTail);
    }
    return scan.value;
}

// Must accept exactly what `parseValue` accepts, as the read sizes worked out from it have to
// cover the pieces that later pass: "$ff" gives 255, while "$" and "12x" give nothing.
std::optional<std::uint32_t> valueIfWellFormed(std::string_view text) {
    const ValueScan scan = scanValue(text);
    if (scan.overflow || scan.end == 0 || scan.end < scan.digits.size()) {
        return std::nullopt;
    }
    return scan.value;
}

} // namespace byterange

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
    if (pos == digits.size()) {
        message += "end of input";
    } else {
        const DecodedChar decoded = decodeUtf8(digits, pos);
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

std::uint32_t parseValue(std::string_view text) {
    const bool hexadecimal = !text.empty() && text.front() == '$';
    const unsigned base = hexadecimal ? 16 : 10;
    const std::string_view digits = hexadecimal ? text.substr(1) : text;

    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (; pos < digits.size(); ++pos) {
        const int digit = digitValue(digits[pos], base);
        if (digit < 0) {
            break;
        }
        // Checked before the digit is used, in a width that cannot wrap.
        const std::uint64_t next = std::uint64_t{value} * base + static_cast<unsigned>(digit);
        if (next > 0xFFFFFFFFu) {
            throw Failure(FailureKind::Overflow, "Overflow in integral conversion");
        }
        value = static_cast<std::uint32_t>(next);
    }
    if (pos == 0) {
        raiseUnexpected(digits, pos, hexadecimal ? hexadecimalTail : decimalTail);
    }
    if (pos < digits.size()) {
        raiseUnexpected(digits, pos, decimalTail);
    }
    return value;
}

} // namespace byterange

// Fuzz target for parseValue: any bytes as the value text. It must give the reference value
// or raise a Failure of the reference kind and message; nothing else may come out of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/value_syntax.h"
#include "console/failure.h"
#include "fuzz_check.h"
#include "reference.h"

namespace {

constexpr std::string_view decimalTail = " when converting from type string to type uint";
constexpr std::string_view hexadecimalTail =
    " when converting from type string base 16 to type uint";

void checkFailure(const byterange::Failure& failure, const fuzzref::Value& expected) {
    using byterange::FailureKind;
    using Outcome = fuzzref::Value::Outcome;
    FUZZ_CHECK(expected.outcome != Outcome::Value);
    if (expected.outcome == Outcome::Overflow) {
        FUZZ_CHECK(failure.kind == FailureKind::Overflow);
        FUZZ_CHECK(failure.message == "Overflow in integral conversion");
        return;
    }
    // Only a fault at the very first digit names the hexadecimal conversion.
    const std::string_view tail =
        expected.hexadecimal && expected.stop == 0 ? hexadecimalTail : decimalTail;
    std::string message = "Unexpected ";
    if (expected.stop == expected.digits.size()) {
        message += "end of input";
    } else {
        const fuzzref::Utf8Char c = fuzzref::decodeUtf8(expected.digits, expected.stop);
        if (c.length == 0) {
            FUZZ_CHECK(failure.kind == FailureKind::MalformedText);
            FUZZ_CHECK(failure.message == "invalid UTF-8 sequence");
            return;
        }
        message += '\'';
        message += expected.digits.substr(expected.stop, c.length);
        message += '\'';
    }
    message += tail;
    FUZZ_CHECK(failure.kind == FailureKind::Conversion);
    FUZZ_CHECK(failure.message == message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of its own, so that a read past the end is caught at the exact byte.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view text(bytes);
    const fuzzref::Value expected = fuzzref::convertValue(text);
    try {
        const std::uint32_t value = byterange::parseValue(text);
        FUZZ_CHECK(expected.outcome == fuzzref::Value::Outcome::Value);
        FUZZ_CHECK(value == expected.value);
    } catch (const byterange::Failure& failure) {
        checkFailure(failure, expected);
    }
    return 0;
}

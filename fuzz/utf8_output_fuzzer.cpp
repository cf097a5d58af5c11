// Fuzz target for the UTF-8 decoder and the output conversion: any bytes as the text. The
// decoder must agree with the reference table at every position, and the conversion under
// UTF-8 and under the fallback must fail exactly for malformed text, after appending what
// the reference gives for the characters before the fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/output_conversion.h"
#include "console/utf8.h"
#include "fuzz_check.h"
#include "reference.h"

namespace {

// What the conversion should append: characters up to the first malformed sequence, each
// kept as it is under UTF-8 below U+10000, or as one byte under the fallback up to U+00FF.
std::string expectedOutput(std::string_view text, byterange::OutputCharset charset) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const fuzzref::Utf8Char c = fuzzref::decodeUtf8(text, pos);
        if (c.length == 0) {
            break;
        }
        if (charset == byterange::OutputCharset::Utf8 && c.codePoint < 0x10000) {
            out += text.substr(pos, c.length);
        } else if (charset == byterange::OutputCharset::Fallback && c.codePoint <= 0xFF) {
            out += static_cast<char>(c.codePoint);
        }
        pos += c.length;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of its own, so that a read past the end is caught at the exact byte.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view text(bytes);

    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const byterange::DecodedChar got = byterange::decodeUtf8(text, pos);
        const fuzzref::Utf8Char expected = fuzzref::decodeUtf8(text, pos);
        FUZZ_CHECK(got.length == expected.length);
        if (expected.length != 0) {
            FUZZ_CHECK(got.codePoint == expected.codePoint);
        }
    }
    const bool wellFormed = fuzzref::isWellFormedUtf8(text);
    FUZZ_CHECK(byterange::isWellFormedUtf8(text) == wellFormed);

    for (const auto charset :
         {byterange::OutputCharset::Utf8, byterange::OutputCharset::Fallback}) {
        // The conversion appends: what the buffer held before must stay.
        const std::string before = "held";
        std::string out = before;
        const bool converted = byterange::convertForOutput(text, charset, out);
        FUZZ_CHECK(converted == wellFormed);
        FUZZ_CHECK(out.starts_with(before));
        FUZZ_CHECK(out.substr(before.size()) == expectedOutput(text, charset));
        if (charset == byterange::OutputCharset::Utf8) {
            FUZZ_CHECK(fuzzref::isWellFormedUtf8(out));
        }
    }
    return 0;
}

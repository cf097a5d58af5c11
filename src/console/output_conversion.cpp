// Conversion of UTF-8 text for standard output. Each character becomes UTF-16 units and each
// unit is converted on its own, so a character above U+FFFF, whose two halves have no
// representation by themselves, never reaches the terminal.
#include "console/output_conversion.h"

#include "console/console_platform.h"
#include "console/utf8.h"

namespace byterange {

namespace {

void appendUnit(char16_t unit, OutputCharset charset, std::string& out) {
    switch (charset) {
    case OutputCharset::Utf8:
        // Surrogate halves are not representable and never reach here.
        if (unit < 0x800) {
            out += static_cast<char>(0xC0 | (unit >> 6));
        } else {
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (unit & 0x3F));
        return;
    case OutputCharset::Fallback:
        if (unit <= 0xFF) {
            out += static_cast<char>(unit);
        }
        return;
    case OutputCharset::Native: {
        char bytes[16];
        out.append(bytes, convertUnitNative(unit, bytes));
        return;
    }
    }
}

} // namespace

bool convertForOutput(std::string_view text, OutputCharset charset, std::string& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80 && charset != OutputCharset::Native) {
            // ASCII is itself in UTF-8 and in the fallback; copy the whole run at once.
            std::size_t end = pos + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) {
                ++end;
            }
            out.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        const DecodedChar decoded = decodeUtf8(text, pos);
        if (decoded.length == 0) {
            return false;
        }
        pos += decoded.length;
        if (decoded.codePoint <= 0xFFFF) {
            appendUnit(static_cast<char16_t>(decoded.codePoint), charset, out);
        } else if (charset == OutputCharset::Native) {
            // Each half is tried alone; no character set represents a lone surrogate, but the
            // platform decides.
            const char32_t v = decoded.codePoint - 0x10000;
            appendUnit(static_cast<char16_t>(0xD800 + (v >> 10)), charset, out);
            appendUnit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)), charset, out);
        }
        // Under UTF-8 and the fallback, both halves of a pair are left out.
    }
    return true;
}

} // namespace byterange

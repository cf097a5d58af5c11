// Rendering of a list of texts for the echo and error lines: each text in double quotes with
// escapes, so that blanks, quotes, control characters and characters the terminal cannot show
// stay visible; a text that is not well-formed UTF-8 is shown byte by byte instead.
#include "console/console.h"

#include "console/graphic.h"
#include "console/utf8.h"

namespace byterange {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xF];
    }
}

void appendByteDump(std::string& out, std::string_view text) {
    out += "x\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        appendHex(out, static_cast<unsigned char>(text[i]), 2);
    }
    out += "\"c";
}

void appendCharacter(std::string& out, char32_t c, std::string_view encoded) {
    if (isGraphic(c)) {
        if (c == U'"' || c == U'\\') {
            out += '\\';
        }
        out += encoded;
        return;
    }
    out += '\\';
    if (c >= 0x07 && c <= 0x0D) {
        out += "abtnvfr"[c - 0x07];
    } else if (c <= 0xFF) {
        out += 'x';
        appendHex(out, c, 2);
    } else if (c <= 0xFFFF) {
        out += 'u';
        appendHex(out, c, 4);
    } else {
        out += 'U';
        appendHex(out, c, 8);
    }
}

// Builds the quoted form into `out`; false (with `out` holding a partial rendering) when the
// text must be dumped instead.
bool appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const DecodedChar decoded = decodeUtf8(text, pos);
        if (decoded.length == 0 || decoded.codePoint == 0xFFFE || decoded.codePoint == 0xFFFF) {
            return false;
        }
        appendCharacter(out, decoded.codePoint, text.substr(pos, decoded.length));
        pos += decoded.length;
    }
    out += '"';
    return true;
}

} // namespace

std::string formatArgumentList(ArgumentList list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        // The element is built whole before it joins the line, so that a fault found late
        // leaves no quoted characters behind.
        const std::size_t start = out.size();
        if (!appendQuoted(out, list[i])) {
            out.resize(start);
            appendByteDump(out, list[i]);
        }
    }
    out += ']';
    return out;
}

} // namespace byterange

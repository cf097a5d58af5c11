// Strict UTF-8 decoding; a malformed sequence is an error, never replaced.
#include "console/utf8.h"

#include "console/failure.h"

namespace byterange {

DecodedChar decodeUtf8(std::string_view text, std::size_t pos) {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise turn negative and
    // miss every lead range below.
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byteAt(pos);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        // Continuation bytes, the overlong leads C0 and C1, and F5..FF start nothing.
        return {0, 0};
    }
    // Must come before the loop, which reads length - 1 bytes past pos; since pos is inside the
    // text, the subtraction cannot wrap.
    if (text.size() - pos < length) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned next = byteAt(pos + i);
        if ((next & 0xC0) != 0x80) {
            return {0, 0};
        }
        // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // The lead ranges alone let some bad values through: E0 80 80 gives 0, below 0x800; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {0, 0};
    }
    return {value, length};
}

bool isWellFormedUtf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedChar decoded = decodeUtf8(text, pos);
        // Stopping here also keeps the loop finite, as a length of 0 would never advance pos.
        if (decoded.length == 0) {
            return false;
        }
        pos += decoded.length;
    }
    return true;
}

void requireWellFormedUtf8(std::string_view text) {
    // Empty text passes, because the scan has nothing to reject.
    if (!isWellFormedUtf8(text)) {
        throw Failure(FailureKind::MalformedText, "invalid UTF-8 sequence");
    }
}

} // namespace byterange

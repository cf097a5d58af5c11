// The one strict UTF-8 decoder of byterange (RFC 3629), shared by the output path, the
// argument list renderer, the value parser and the file layer's path conversion.
#pragma once

#include <cstddef>
#include <string_view>

namespace byterange {

// One decoded character, or the sign of a malformed sequence (length 0).
struct DecodedChar {
    char32_t codePoint;
    std::size_t length; // bytes taken from the text; 0 when the sequence is malformed
};

// Decodes the character that starts at `pos` (which must be inside `text`). Overlong forms,
// surrogates, values above U+10FFFF, stray continuation bytes, F8..FF and sequences cut short
// by the end of the text are malformed.
DecodedChar decodeUtf8(std::string_view text, std::size_t pos);

bool isWellFormedUtf8(std::string_view text);

// Raises the malformed-text failure unless `text` is well-formed UTF-8.
void requireWellFormedUtf8(std::string_view text);

} // namespace byterange

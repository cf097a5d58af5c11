// Conversion of UTF-8 text to the bytes standard output takes, one UTF-16 unit at a time.
#pragma once

#include <string>
#include <string_view>

namespace byterange {

enum class OutputCharset {
    Utf8,     // the terminal takes UTF-8
    Fallback, // no character set could be set up: units up to U+00FF as one byte each
    Native,   // another character set, converted by the platform
};

// Appends the converted form of `text` to `out`. Returns false at the first malformed UTF-8
// sequence, having appended the characters before it. What the character set cannot
// represent is left out, as is each half of a surrogate pair.
bool convertForOutput(std::string_view text, OutputCharset charset, std::string& out);

} // namespace byterange

// Decides whether a code point counts as a graphic character when arguments are rendered.
#pragma once

namespace byterange {

// Returns true for letters, marks, numbers, punctuation, symbols and the space
// separators; false for everything else, including values above U+10FFFF.
bool isGraphic(char32_t codePoint);

} // namespace byterange

// Declares the generated table of graphic code point ranges.
// The table itself lives in graphic_table.cpp, written by tools/generate_graphic_table.js.
#pragma once

#include <span>

namespace byterange {

// An inclusive range of code points.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Sorted, non-overlapping ranges with a gap between neighbours, all within U+10FFFF.
extern const std::span<const CodePointRange> graphicRanges;

} // namespace byterange

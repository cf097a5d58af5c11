// Looks code points up in the generated graphic ranges, with a direct table for the
// low code points that make up most rendered text.
#include "console/graphic.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "console/graphic_table.h"

namespace byterange {
namespace {

constexpr char32_t kFastPathSize = 256;

bool searchRanges(char32_t codePoint) {
    // Find the first range starting after the code point; only the range before it
    // can contain the code point.
    const auto next = std::upper_bound(
        graphicRanges.begin(), graphicRanges.end(), codePoint,
        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return next != graphicRanges.begin() && codePoint <= std::prev(next)->last;
}

// Built from the ranges rather than written out so the two can never disagree. A
// function-local static keeps it safe to call during other files' static setup.
const std::array<bool, kFastPathSize>& fastPathTable() {
    static const auto table = [] {
        std::array<bool, kFastPathSize> flags{};
        for (char32_t codePoint = 0; codePoint < kFastPathSize; ++codePoint) {
            flags[codePoint] = searchRanges(codePoint);
        }
        return flags;
    }();
    return table;
}

} // namespace

bool isGraphic(char32_t codePoint) {
    if (codePoint < kFastPathSize) {
        return fastPathTable()[codePoint];
    }
    return searchRanges(codePoint);
}

} // namespace byterange

// The syntax of ranges, offsets and values on the command line: lists split at a separator,
// and values in decimal or, after "$", in hexadecimal, each an unsigned 32-bit number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace byterange {

// Cuts `text` at every occurrence of `separator` (non-empty). The pieces are views into
// `text`, untrimmed; an empty text has no pieces, and a text holding the separator k times
// has k + 1.
std::vector<std::string_view> splitList(std::string_view text, std::string_view separator);

// Converts a value text. Raises the conversion failure ("Unexpected ...") for a text that is
// not a value, and the overflow failure for a value above 4294967295.
std::uint32_t parseValue(std::string_view text);

// The value of a text that converts without a failure; nothing for any other text. Raises
// nothing and writes nothing: for looking ahead at what the checks will meet.
std::optional<std::uint32_t> valueIfWellFormed(std::string_view text);

} // namespace byterange

// What the portable console code needs of the operating system.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/output_conversion.h"

namespace byterange {

// Looks at the environment (the locale) and prepares the conversion it asks for.
OutputCharset openOutputCharset();

// Converts one UTF-16 unit to the native character set; returns the number of bytes put at
// `out` (room for 16), 0 when the unit has no representation there.
std::size_t convertUnitNative(char16_t unit, char* out);

bool stdoutIsTerminal();

// Writes all bytes to the standard-output handle, unbuffered, in the handle's text mode: where
// the platform has one (Windows), each line feed goes out as carriage return and line feed.
// Returns false on any failure.
bool writeStdout(std::string_view bytes);

// The same, with the bytes exactly as given: the failure report ends its lines with a bare
// line feed on every platform.
bool writeStdoutRaw(std::string_view bytes);

} // namespace byterange

// POSIX-only console hooks, for tests that need a given character set without installing a
// locale for it.
#pragma once

#include <string_view>

#include "console/output_conversion.h"

namespace byterange {

// Prepares conversion to the named iconv character set; false if iconv does not know it.
bool openNativeCharset(const char* name);

// The character set that a locale's name gives (`ja_JP.eucJP`: the part after the dot, up to
// an `@` modifier), for a locale that is not installed; prepares the conversion to it. Fallback
// where the name has no such part or iconv does not know it.
OutputCharset openCharsetOfLocaleName(std::string_view name);

} // namespace byterange

// POSIX side of the console: the locale's character set (or, where the locale is not installed,
// the one its name gives) stands in for the console's output code page, iconv converts one UTF-16
// unit at a time without transliteration, and the standard-output handle is file descriptor 1.
#include "console/console_posix.h"
#include "console/console_platform.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace byterange {

namespace {

iconv_t nativeConverter = reinterpret_cast<iconv_t>(-1);

bool namesUtf8(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// The locale name that setlocale(LC_CTYPE, "") looks up: the first of LC_ALL, LC_CTYPE and
// LANG that is set and not empty.
const char* localeNameFromEnvironment() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "";
}

// True when the locale is the C locale or its name says UTF-8: setlocale would then give
// UTF-8 either way, since it refuses a locale whose data names another character set than its
// name does, and the name is what decides when the locale is not installed. Loading it would
// cost a run its locale files and character-set modules for nothing.
bool namedUtf8(std::string_view name) {
    if (name.empty() || name == "C" || name == "POSIX") {
        return true;
    }
    const std::size_t dot = name.find('.');
    // language_territory.codeset@modifier; a path or a modifier before the dot is left to
    // setlocale.
    if (dot == std::string_view::npos || name.find('/') != std::string_view::npos ||
        name.substr(0, dot).find('@') != std::string_view::npos) {
        return false;
    }
    const std::string_view codeset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
    return (codeset.size() == 5 && strncasecmp(codeset.data(), "UTF-8", 5) == 0) ||
           (codeset.size() == 4 && strncasecmp(codeset.data(), "UTF8", 4) == 0);
}

} // namespace

bool openNativeCharset(const char* name) {
    const iconv_t converter = iconv_open(name, "UTF-16LE");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    if (nativeConverter != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(nativeConverter);
    }
    nativeConverter = converter;
    return true;
}

OutputCharset openCharsetOfLocaleName(std::string_view name) {
    // language_territory.codeset@modifier: the codeset alone says how text is encoded.
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        return OutputCharset::Fallback;
    }
    const std::string codeset(name.substr(dot + 1, name.find('@', dot) - dot - 1));
    // A slash would pass iconv options such as //TRANSLIT, which approximates what the set lacks.
    if (codeset.empty() || codeset.find('/') != std::string::npos) {
        return OutputCharset::Fallback;
    }
    if (namesUtf8(codeset.c_str())) {
        return OutputCharset::Utf8;
    }
    return openNativeCharset(codeset.c_str()) ? OutputCharset::Native : OutputCharset::Fallback;
}

OutputCharset openOutputCharset() {
    if (namedUtf8(localeNameFromEnvironment())) {
        return OutputCharset::Utf8;
    }
    const char* locale = std::setlocale(LC_CTYPE, "");
    if (locale == nullptr) {
        // The named locale is not installed, as on most fresh machines and in containers. Its
        // name still says which character set the terminal takes, and iconv converts to it
        // without the locale's own data.
        return openCharsetOfLocaleName(localeNameFromEnvironment());
    }
    // A machine with no locale set is a UTF-8 machine these days.
    if (std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0) {
        return OutputCharset::Utf8;
    }
    const char* codeset = nl_langinfo(CODESET);
    if (namesUtf8(codeset)) {
        return OutputCharset::Utf8;
    }
    return openNativeCharset(codeset) ? OutputCharset::Native : OutputCharset::Fallback;
}

std::size_t convertUnitNative(char16_t unit, char* out) {
    char input[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    char* in = input;
    std::size_t inLeft = sizeof input;
    char* next = out;
    std::size_t outLeft = 16;
    const std::size_t result = iconv(nativeConverter, &in, &inLeft, &next, &outLeft);
    // A lone surrogate half stays unconsumed or is rejected; either way it has no form here.
    const bool converted = result != static_cast<std::size_t>(-1) && inLeft == 0;
    // Return to the initial shift state, so that each unit stands alone as it is converted.
    iconv(nativeConverter, nullptr, nullptr, converted ? &next : nullptr,
          converted ? &outLeft : nullptr);
    return converted ? static_cast<std::size_t>(next - out) : 0;
}

bool stdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

// POSIX has no text mode: both writers pass the bytes on unchanged.
bool writeStdout(std::string_view bytes) {
    return writeStdoutRaw(bytes);
}

bool writeStdoutRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace byterange

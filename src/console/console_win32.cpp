// Windows side of the console: the console's output code page, WideCharToMultiByte of one
// UTF-16 unit at a time, and the standard-output handle in text mode, where every line feed
// goes out as carriage return and line feed.
#include "console/console_win32.h"
#include "console/console_platform.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <windows.h>

namespace byterange {

namespace {

struct Conversion {
    UINT codePage = 0;
    // The longest character of the code page: the most bytes one unit may turn into.
    int longestCharacter = 1;
    // Converted with no flags and no default character (see takesNoConversionFlags).
    bool plain = false;
};

Conversion conversion;

// UTF-8 and the code pages that WideCharToMultiByte refuses to convert with the
// composite-check and separate-characters flags and a default character. They are converted
// without them, so that a UTF-8 console shows the text instead of nothing.
bool takesNoConversionFlags(UINT codePage) {
    switch (codePage) {
    case 42:    // Symbol
    case 50220: // ISO-2022-JP
    case 50221:
    case 50222:
    case 50225: // ISO-2022-KR
    case 50227: // ISO-2022-CN
    case 50229:
    case 54936: // GB18030
    case CP_UTF7:
    case CP_UTF8:
        return true;
    default:
        // The ISCII code pages.
        return codePage >= 57002 && codePage <= 57011;
    }
}

bool userLocaleNamesReadable() {
    const LCID locale = GetUserDefaultLCID();
    char name[128];
    return GetLocaleInfoA(locale, LOCALE_SENGLISHLANGUAGENAME, name, sizeof name) > 0 &&
           GetLocaleInfoA(locale, LOCALE_SENGLISHCOUNTRYNAME, name, sizeof name) > 0;
}

bool isSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

} // namespace

bool openNativeCodePage(unsigned codePage) {
    CPINFO info{};
    if (codePage == 0 || !IsValidCodePage(codePage) || !userLocaleNamesReadable() ||
        !GetCPInfo(codePage, &info)) {
        return false;
    }
    // The C runtime's own conversions follow the console too; byterange converts by itself,
    // so whether the runtime knows the code page does not matter.
    char localeText[16] = ".";
    *std::to_chars(localeText + 1, localeText + sizeof localeText - 1, codePage).ptr = '\0';
    std::setlocale(LC_CTYPE, localeText);
    conversion.codePage = codePage;
    conversion.longestCharacter = std::clamp(static_cast<int>(info.MaxCharSize), 1, 16);
    conversion.plain = takesNoConversionFlags(codePage);
    return true;
}

OutputCharset openOutputCharset() {
    // A process without a console gets 0 here, which leaves the fallback conversion.
    const bool native = openNativeCodePage(GetConsoleOutputCP());
    // The runtime's streams take the wide orientation that byterange's own stream has; the
    // program never reads standard input nor writes through the runtime's streams.
    std::fwide(stdin, 1);
    std::fwide(stdout, 1);
    return native ? OutputCharset::Native : OutputCharset::Fallback;
}

std::size_t convertUnitNative(char16_t unit, char* out) {
    const wchar_t wide = static_cast<wchar_t>(unit);
    if (conversion.plain) {
        // Without the used-default flag nothing tells that a lone surrogate half came out as
        // U+FFFD; it has no representation of its own and is left out here.
        if (isSurrogate(unit)) {
            return 0;
        }
        const int length = WideCharToMultiByte(conversion.codePage, 0, &wide, 1, out,
                                               conversion.longestCharacter, nullptr, nullptr);
        return length > 0 ? static_cast<std::size_t>(length) : 0;
    }
    BOOL usedDefault = FALSE;
    const int length =
        WideCharToMultiByte(conversion.codePage, WC_COMPOSITECHECK | WC_SEPCHARS, &wide, 1, out,
                            conversion.longestCharacter, nullptr, &usedDefault);
    return length > 0 && !usedDefault ? static_cast<std::size_t>(length) : 0;
}

bool stdoutIsTerminal() {
    return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

bool writeStdoutRaw(std::string_view bytes) {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (!bytes.empty()) {
        const auto count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), count, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// Text mode, as the C runtime's would have it: line feeds become carriage return and line
// feed on their way to the handle. Expanded through a fixed buffer, since a writer that
// could run out of memory would have to report it.
bool writeStdout(std::string_view bytes) {
    char expanded[8192];
    std::size_t used = 0;
    for (const char byte : bytes) {
        if (used + 2 > sizeof expanded) {
            if (!writeStdoutRaw(std::string_view(expanded, used))) {
                return false;
            }
            used = 0;
        }
        if (byte == '\n') {
            expanded[used++] = '\r';
        }
        expanded[used++] = byte;
    }
    return writeStdoutRaw(std::string_view(expanded, used));
}

} // namespace byterange

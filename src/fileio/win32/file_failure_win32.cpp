// Paths in UTF-16 for the system, and file failures whose message is the path as typed and the
// system's own text for the cause, in the user's language, as UTF-8.
#include "fileio/win32/files_win32.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "console/failure.h"
#include "console/utf8.h"

namespace byterange::win32 {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct LocalFreer {
    void operator()(char* memory) const noexcept { LocalFree(memory); }
};

// The system's message for an error code in the user's default language, in the ANSI code
// page, without the carriage return and line feed that end it; empty when there is none.
std::string systemMessage(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer),
        0, nullptr);
    const std::unique_ptr<char, LocalFreer> owner(buffer);
    if (length == 0 || buffer == nullptr) {
        return {};
    }
    std::string text(buffer, length);
    if (text.size() >= 2) {
        text.resize(text.size() - 2);
    }
    return text;
}

// ANSI code page to UTF-8, through UTF-16; nothing when either step fails.
std::optional<std::string> ansiToUtf8(const std::string& text) {
    const auto length = static_cast<int>(text.size());
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (wideLength == 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), wideLength) == 0) {
        return std::nullopt;
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (size == 0) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, bytes.data(), size, nullptr,
                            nullptr) == 0) {
        return std::nullopt;
    }
    return bytes;
}

std::string systemErrorText(DWORD code) {
    std::string text = systemMessage(code);
    if (isAscii(text)) {
        return text;
    }
    if (std::optional<std::string> converted = ansiToUtf8(text)) {
        return std::move(*converted);
    }
    // The conversion's own error text gets one try; if that cannot be converted either, it
    // is left out rather than tried again and again.
    std::string cause = systemMessage(GetLastError());
    if (!isAscii(cause)) {
        cause = ansiToUtf8(cause).value_or("");
    }
    throw Failure(FailureKind::Plain, "Couldn't convert string: " + cause);
}

} // namespace

std::wstring toWide(std::string_view path) {
    requireWellFormedUtf8(path);
    std::wstring wide;
    wide.reserve(path.size());
    for (std::size_t pos = 0; pos < path.size();) {
        const DecodedChar decoded = decodeUtf8(path, pos);
        pos += decoded.length;
        if (decoded.codePoint > 0xFFFF) {
            const char32_t v = decoded.codePoint - 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (v >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(decoded.codePoint);
        }
    }
    return wide;
}

void raiseFileFailure(std::string_view path, DWORD code, std::source_location where) {
    std::string message(path);
    const std::string text = systemErrorText(code);
    if (!text.empty()) {
        message += ": ";
        message += text;
    }
    Failure failure(FailureKind::File, std::move(message), where);
    failure.errorCode = static_cast<int>(code);
    throw failure;
}

void closeOrRaise(HANDLE handle, std::string_view path) {
    if (!win32Calls.CloseHandle(handle)) {
        raiseFileFailure(path, GetLastError());
    }
}

} // namespace byterange::win32

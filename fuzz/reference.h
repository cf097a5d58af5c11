// Reference versions of what the fuzz targets test, written a second way on purpose: UTF-8 by
// the table of well-formed byte sequences instead of by decoding and range checks, and values
// by accumulating in 64 bits. A fuzz target compares byterange's answer with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzref {

struct Utf8Char {
    char32_t codePoint = 0;
    std::size_t length = 0; // 0 for a malformed sequence
};

// The table of well-formed sequences: each row gives the allowed range of every byte.
inline Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
    struct Row {
        unsigned char low[4];
        unsigned char high[4];
        std::size_t length;
    };
    static constexpr Row rows[] = {
        {{0x00}, {0x7F}, 1},
        {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
        {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
        {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
        {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
        {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
        {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
    };
    for (const Row& row : rows) {
        if (text.size() - pos < row.length) {
            continue;
        }
        bool matches = true;
        for (std::size_t i = 0; i < row.length && matches; ++i) {
            const auto byte = static_cast<unsigned char>(text[pos + i]);
            matches = byte >= row.low[i] && byte <= row.high[i];
        }
        if (!matches) {
            continue;
        }
        // The lead keeps 7, 5, 4 or 3 payload bits; every continuation byte 6.
        static constexpr unsigned leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        char32_t value = static_cast<unsigned char>(text[pos]) & leadMask[row.length];
        for (std::size_t i = 1; i < row.length; ++i) {
            value = value * 64 + (static_cast<unsigned char>(text[pos + i]) - 0x80);
        }
        return {value, row.length};
    }
    return {};
}

inline bool isWellFormedUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decodeUtf8(text, pos);
        if (c.length == 0) {
            return false;
        }
        pos += c.length;
    }
    return true;
}

inline void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 + c / 64);
        out += static_cast<char>(0x80 + c % 64);
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 + c / 4096);
        out += static_cast<char>(0x80 + c / 64 % 64);
        out += static_cast<char>(0x80 + c % 64);
    } else {
        out += static_cast<char>(0xF0 + c / 262144);
        out += static_cast<char>(0x80 + c / 4096 % 64);
        out += static_cast<char>(0x80 + c / 64 % 64);
        out += static_cast<char>(0x80 + c % 64);
    }
}

// What converting a value text should give: a value, an overflow, or an unexpected character
// (or end of input) at `stop` in the digits after the optional "$".
struct Value {
    enum class Outcome { Value, Overflow, Unexpected };
    Outcome outcome = Outcome::Unexpected;
    std::uint32_t value = 0;
    bool hexadecimal = false;
    std::string_view digits;
    std::size_t stop = 0;
};

inline Value convertValue(std::string_view text) {
    Value result;
    result.hexadecimal = text.starts_with('$');
    result.digits = result.hexadecimal ? text.substr(1) : text;
    const std::string_view allowed =
        result.hexadecimal ? "0123456789abcdefABCDEF" : std::string_view("0123456789");
    // The digits are read up to the first character that is not one; the value of that
    // prefix decides an overflow before the character is looked at.
    std::uint64_t value = 0;
    std::size_t stop = 0;
    while (stop < result.digits.size() && allowed.find(result.digits[stop]) != allowed.npos) {
        const char c = result.digits[stop];
        const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * (result.hexadecimal ? 16 : 10) + digit;
        if (value > 0xFFFFFFFFu) {
            result.outcome = Value::Outcome::Overflow;
            return result;
        }
        ++stop;
    }
    result.stop = stop;
    if (stop == 0 || stop < result.digits.size()) {
        return result;
    }
    result.outcome = Value::Outcome::Value;
    result.value = static_cast<std::uint32_t>(value);
    return result;
}

// Cuts at every separator, scanning left to right; a second, independent loop of its own.
inline std::size_t countPieces(std::string_view text, std::string_view separator) {
    if (text.empty()) {
        return 0;
    }
    std::size_t count = 1;
    for (std::size_t i = 0; i + separator.size() <= text.size();) {
        if (text.compare(i, separator.size(), separator) == 0) {
            ++count;
            i += separator.size();
        } else {
            ++i;
        }
    }
    return count;
}

} // namespace fuzzref

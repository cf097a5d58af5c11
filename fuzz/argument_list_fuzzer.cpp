// Fuzz target for formatArgumentList: the input, cut at NUL bytes, is the list of texts. The
// rendering must be well-formed UTF-8 in brackets, and read back to exactly the texts given,
// so that no two lists look alike on the echo line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/utf8.h"
#include "fuzz_check.h"
#include "reference.h"

namespace {

std::optional<std::uint32_t> readHex(std::string_view text, std::size_t& pos, int digits) {
    std::uint32_t value = 0;
    for (int i = 0; i < digits; ++i, ++pos) {
        if (pos >= text.size()) {
            return std::nullopt;
        }
        const char c = text[pos];
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            value = value * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// A quoted element from just after its opening quote through its closing one.
std::optional<std::string> readQuoted(std::string_view text, std::size_t& pos) {
    std::string element;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"') {
            return element;
        }
        if (c != '\\') {
            element += c;
            continue;
        }
        if (pos >= text.size()) {
            return std::nullopt;
        }
        const char kind = text[pos++];
        const std::string_view simple = "abtnvfr";
        if (kind == '"' || kind == '\\') {
            element += kind;
        } else if (simple.find(kind) != simple.npos) {
            element += static_cast<char>(0x07 + simple.find(kind));
        } else {
            const int digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
            if (digits == 0) {
                return std::nullopt;
            }
            const auto value = readHex(text, pos, digits);
            if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
                return std::nullopt;
            }
            fuzzref::appendUtf8(element, *value);
        }
    }
    return std::nullopt;
}

// A byte dump from just after its `x"` through its closing `"c`.
std::optional<std::string> readDump(std::string_view text, std::size_t& pos) {
    std::string element;
    while (true) {
        const auto byte = readHex(text, pos, 2);
        if (!byte || pos >= text.size()) {
            return std::nullopt;
        }
        element += static_cast<char>(*byte);
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        if (text.substr(pos, 2) == "\"c") {
            pos += 2;
            return element;
        }
        return std::nullopt;
    }
}

// Reads a rendering back into its texts; nothing when it is not one.
std::optional<std::vector<std::string>> readList(std::string_view text) {
    std::vector<std::string> list;
    if (text == "[]") {
        return list;
    }
    std::size_t pos = 1;
    while (pos < text.size()) {
        std::optional<std::string> element;
        if (text.substr(pos, 1) == "\"") {
            ++pos;
            element = readQuoted(text, pos);
        } else if (text.substr(pos, 2) == "x\"") {
            pos += 2;
            element = readDump(text, pos);
        }
        if (!element) {
            return std::nullopt;
        }
        list.push_back(std::move(*element));
        if (text.substr(pos) == "]") {
            return list;
        }
        if (text.substr(pos, 2) != ", ") {
            return std::nullopt;
        }
        pos += 2;
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One copy per text, so that a read past the end of any of them is caught.
    std::vector<std::string> texts;
    if (size != 0) {
        texts.emplace_back();
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                texts.emplace_back();
            } else {
                texts.back() += static_cast<char>(data[i]);
            }
        }
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());

    const std::string rendering = byterange::formatArgumentList(views);
    FUZZ_CHECK(fuzzref::isWellFormedUtf8(rendering));
    FUZZ_CHECK(byterange::isWellFormedUtf8(rendering));
    FUZZ_CHECK(rendering.starts_with('['));
    FUZZ_CHECK(rendering.ends_with(']'));
    const auto readBack = readList(rendering);
    FUZZ_CHECK(readBack.has_value());
    FUZZ_CHECK(*readBack == texts);
    return 0;
}

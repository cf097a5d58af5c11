// The line writer: every line byterange shows its user goes through writeLine, which renders
// text, number and list items and sends them to standard output converted to the terminal's
// character set.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace byterange {

// The command line's texts, or a part of it; views into texts that live for the whole run.
using ArgumentList = std::span<const std::string_view>;

// One item of a line: a text written unchanged, an unsigned number written in decimal, or a
// list of texts written as formatArgumentList renders it.
struct LineItem {
    enum class Kind { Text, Number, List };
    Kind kind;
    std::string_view text;
    std::uint32_t number = 0;
    ArgumentList list;

    LineItem(std::string_view text) : kind(Kind::Text), text(text) {}
    LineItem(const char* text) : kind(Kind::Text), text(text) {}
    LineItem(std::uint32_t number) : kind(Kind::Number), number(number) {}
    LineItem(ArgumentList list) : kind(Kind::List), list(list) {}
};

// Chooses the character set of standard output from the environment; run once at start-up.
void configureConsole();

// Writes the items one after another, then a line end. Raises the malformed-text failure for
// a text item that is not well-formed UTF-8, after writing the characters before the fault.
void writeLine(std::initializer_list<LineItem> items);

// Writes out what the buffer still holds; the end step of a run. Errors are ignored.
void flushConsole();

// Renders a list of texts: brackets, and each text quoted with escapes, or dumped as hex
// bytes when it is not well-formed UTF-8. Never fails; the result is always well-formed.
std::string formatArgumentList(ArgumentList list);

} // namespace byterange

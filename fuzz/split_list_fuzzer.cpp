// Fuzz target for splitList: the first byte chooses the separator's length (1 to 3), the
// next bytes are the separator and the rest is the text. The pieces must be views into the
// text that, joined with the separator, give the text back, one more than the separators.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/value_syntax.h"
#include "fuzz_check.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t separatorLength = 1 + data[0] % 3;
    if (size < 1 + separatorLength) {
        return 0;
    }
    // Copies of their own, so that a read past either end is caught at the exact byte.
    const std::string separator(reinterpret_cast<const char*>(data) + 1, separatorLength);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + separatorLength,
                           size - 1 - separatorLength);

    const auto pieces = byterange::splitList(text, separator);
    FUZZ_CHECK(pieces.size() == fuzzref::countPieces(text, separator));

    // Each piece starts where the one before it and a separator end, and holds no separator
    // of its own: the cut is at the first separator found.
    const char* next = text.data();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        FUZZ_CHECK(pieces[i].data() == next);
        FUZZ_CHECK(pieces[i].size() <= text.size() - static_cast<std::size_t>(next - text.data()));
        FUZZ_CHECK(pieces[i].find(separator) == std::string_view::npos);
        next = pieces[i].data() + pieces[i].size();
        if (i + 1 < pieces.size()) {
            FUZZ_CHECK(
                std::string_view(next, text.data() + text.size() - next).starts_with(separator));
            next += separator.size();
        }
    }
    FUZZ_CHECK(next == text.data() + text.size());

    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) {
            joined += separator;
        }
        joined += pieces[i];
    }
    FUZZ_CHECK(joined == text);
    return 0;
}

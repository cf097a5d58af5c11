// Micro-benchmarks of the text paths on long inputs: value parsing, range lists split the way
// the commands split them, argument list rendering and the conversion of output text. Each
// reports the bytes of input it took per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands/value_syntax.h"
#include "console/console.h"
#include "console/output_conversion.h"

namespace {

using byterange::OutputCharset;

enum class TextKind { Ascii, Japanese, Mixed, NotUtf8 };

// Whole copies of `unit` while they fit, then ASCII up to exactly `size` bytes, so that a
// character is never cut in half and the text stays well-formed.
std::string repeatTo(std::string_view unit, std::size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() + unit.size() <= size) {
        text += unit;
    }
    text.append(size - text.size(), 'x');
    return text;
}

std::string makeText(TextKind kind, std::size_t size) {
    switch (kind) {
    case TextKind::Ascii:
        return repeatTo("copy firmware.bin $200-$3FF header.bin; ", size);
    case TextKind::Japanese:
        return repeatTo("元になるファイル", size);
    case TextKind::Mixed:
        // Latin-1, kana and a character above U+FFFF: every branch of the conversion.
        return repeatTo("st=4096 ed=8191 出力ファイル café 😀 ", size);
    case TextKind::NotUtf8: {
        // The fault at the very end is the dearest case: the whole text is quoted before the
        // renderer gives up and dumps it byte by byte.
        std::string text = repeatTo("firmware-image.bin ", size == 0 ? 0 : size - 1);
        if (size != 0) {
            text += '\xFF';
        }
        return text;
    }
    }
    return {};
}

// One long value: leading zeros are legal, so the parser walks every byte and still fits.
void BM_ParseValue(benchmark::State& state, bool hexadecimal) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string_view tail = hexadecimal ? "FFFFFFFF" : "4294967295";
    std::string text = hexadecimal ? "$" : "";
    text.append(size - text.size() - tail.size(), '0');
    text += tail;
    for (auto _ : state) {
        benchmark::DoNotOptimize(byterange::parseValue(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_ParseValue, decimal, false)->Arg(16)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_ParseValue, hexadecimal, true)->Arg(16)->Arg(4096)->Arg(1 << 20);

// A range list of `pieces` pieces, half decimal and half hexadecimal, cut at the commas and
// the dashes and converted as copy and patch do (without their trace lines).
void BM_RangeList(benchmark::State& state) {
    const auto pieces = static_cast<std::uint32_t>(state.range(0));
    std::string list;
    char piece[48];
    for (std::uint32_t i = 0; i < pieces; ++i) {
        const std::uint32_t st = i * 4096u;
        const int length = i % 2 == 0
                               ? std::snprintf(piece, sizeof piece, "%u-%u,", st, st + 4095u)
                               : std::snprintf(piece, sizeof piece, "$%X-$%X,", st, st + 4095u);
        list.append(piece, static_cast<std::size_t>(length));
    }
    list.pop_back();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const std::string_view range : byterange::splitList(list, ",")) {
            const auto ends = byterange::splitList(range, "-");
            sum += byterange::parseValue(ends[0]) + byterange::parseValue(ends[1]);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_RangeList)->Arg(10)->Arg(1000)->Arg(100000);

// Four arguments of `size` bytes each, the shape of a copy command's echo line.
void BM_FormatArgumentList(benchmark::State& state, TextKind kind) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string> texts(4, makeText(kind, size));
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    for (auto _ : state) {
        benchmark::DoNotOptimize(byterange::formatArgumentList(views));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(4 * size));
}
BENCHMARK_CAPTURE(BM_FormatArgumentList, ascii, TextKind::Ascii)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(256 << 10);
BENCHMARK_CAPTURE(BM_FormatArgumentList, japanese, TextKind::Japanese)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(256 << 10);
BENCHMARK_CAPTURE(BM_FormatArgumentList, not_utf8, TextKind::NotUtf8)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(256 << 10);

// The conversion every written item goes through, into a reused buffer as the line writer
// reuses its scratch string.
void BM_ConvertForOutput(benchmark::State& state, TextKind kind, OutputCharset charset) {
    const std::string text = makeText(kind, static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(byterange::convertForOutput(text, charset, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_ConvertForOutput, ascii_utf8, TextKind::Ascii, OutputCharset::Utf8)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_ConvertForOutput, japanese_utf8, TextKind::Japanese, OutputCharset::Utf8)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_ConvertForOutput, mixed_utf8, TextKind::Mixed, OutputCharset::Utf8)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_ConvertForOutput, ascii_fallback, TextKind::Ascii, OutputCharset::Fallback)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_ConvertForOutput, japanese_fallback, TextKind::Japanese,
                  OutputCharset::Fallback)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_ConvertForOutput, mixed_fallback, TextKind::Mixed, OutputCharset::Fallback)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();

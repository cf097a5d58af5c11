// The standard-output stream: a 16384-byte buffer, line-buffered on a terminal and fully
// buffered otherwise, with an error state after which output is discarded. Failed writes are
// never reported and never change the run's status.
#include <charconv>
#include <cstring>
#include <mutex>

#include "console/console.h"
#include "console/console_platform.h"
#include "console/failure.h"
#include "console/utf8.h"

namespace byterange {

namespace {

constexpr std::size_t bufferSize = 16384;

struct OutputStream {
    OutputCharset charset = OutputCharset::Fallback;
    bool modeDecided = false;
    bool lineBuffered = false;
    bool errorState = false;
    std::size_t used = 0;
    char buffer[bufferSize];
    std::mutex lock;
    std::string scratch; // converted text of the item being written
};

OutputStream& stream() {
    static OutputStream instance;
    return instance;
}

// A failed write of a finished line on a terminal loses that line only; every other failed
// write puts the stream into its error state.
void writeOutBuffer(OutputStream& s, bool afterLineEnd) {
    if (s.used == 0) {
        return;
    }
    if (!s.errorState && !writeStdout(std::string_view(s.buffer, s.used)) &&
        !(s.lineBuffered && afterLineEnd)) {
        s.errorState = true;
    }
    s.used = 0;
}

void putBytes(OutputStream& s, std::string_view bytes) {
    if (!s.modeDecided) {
        s.modeDecided = true;
        s.lineBuffered = stdoutIsTerminal();
    }
    while (!bytes.empty()) {
        if (s.errorState) {
            return;
        }
        std::size_t take = std::min(bytes.size(), bufferSize - s.used);
        bool endsLine = false;
        if (s.lineBuffered) {
            if (const void* lf = std::memchr(bytes.data(), '\n', take)) {
                take = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
                endsLine = true;
            }
        }
        std::memcpy(s.buffer + s.used, bytes.data(), take);
        s.used += take;
        bytes.remove_prefix(take);
        if (endsLine || s.used == bufferSize) {
            writeOutBuffer(s, endsLine);
        }
    }
}

// Under UTF-8 a well-formed text goes out as it is, less its characters above U+FFFF (which
// the conversion leaves out): the bytes are passed on without a copy or a conversion.
bool sendUtf8(OutputStream& s, std::string_view text) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedChar decoded = decodeUtf8(text, pos);
        if (decoded.length == 0) {
            putBytes(s, text.substr(start, pos - start));
            return false;
        }
        if (decoded.codePoint > 0xFFFF) {
            putBytes(s, text.substr(start, pos - start));
            start = pos + decoded.length;
        }
        pos += decoded.length;
    }
    putBytes(s, text.substr(start));
    return true;
}

void sendText(OutputStream& s, std::string_view text) {
    if (s.charset == OutputCharset::Utf8) {
        if (!sendUtf8(s, text)) {
            throw Failure(FailureKind::MalformedText, "invalid UTF-8 sequence");
        }
        return;
    }
    s.scratch.clear();
    const bool wellFormed = convertForOutput(text, s.charset, s.scratch);
    putBytes(s, s.scratch);
    if (!wellFormed) {
        throw Failure(FailureKind::MalformedText, "invalid UTF-8 sequence");
    }
}

} // namespace

void configureConsole() {
    stream().charset = openOutputCharset();
}

void writeLine(std::initializer_list<LineItem> items) {
    OutputStream& s = stream();
    const std::lock_guard<std::mutex> guard(s.lock);
    for (const LineItem& item : items) {
        switch (item.kind) {
        case LineItem::Kind::Text:
            sendText(s, item.text);
            break;
        case LineItem::Kind::Number: {
            char digits[16];
            const auto end = std::to_chars(digits, digits + sizeof digits, item.number).ptr;
            sendText(s, std::string_view(digits, static_cast<std::size_t>(end - digits)));
            break;
        }
        case LineItem::Kind::List:
            sendText(s, formatArgumentList(item.list));
            break;
        }
    }
    sendText(s, "\n");
}

void flushConsole() {
    OutputStream& s = stream();
    const std::lock_guard<std::mutex> guard(s.lock);
    writeOutBuffer(s, false);
}

} // namespace byterange

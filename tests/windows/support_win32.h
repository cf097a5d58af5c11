// Helpers of the Windows tests: text conversions, the system's message texts, files by
// UTF-16 name, a file held open the way another program would hold it, and how much slower
// than usual this machine runs the program.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <windows.h>

namespace byterange::testing {

// UTF-8 to UTF-16; nothing for text that is not well-formed UTF-8, which no Windows command
// line or file name can carry.
std::optional<std::wstring> toUtf16(std::string_view text);
std::string toUtf8(std::wstring_view text);

// The system's text for an error code, as UTF-8 without the line end it comes with. Taken
// through FormatMessageW, a different road from the program's own.
std::string systemMessage(DWORD code);

void writeBytes(const std::wstring& path, std::string_view bytes);
std::string readBytes(const std::wstring& path);

// The names in a folder, without "." and "..".
std::set<std::string> namesIn(const std::string& folder);

// How many times slower than on its own processor a program starts here:
// BYTERANGE_TEST_SLOWDOWN, which CI sets where the 32-bit program runs under an emulator, and 1
// where it is not set. Fixed waits are multiplied by it.
DWORD slowdown();
// The rounds a test that starts hundreds of processes takes: `full` at the usual speed,
// `slowed` where the slowdown is above 1.
int roundsHere(int full, int slowed);

// A file kept open, with the given access and sharing, for as long as this object lives.
class HeldFile {
  public:
    HeldFile(const std::wstring& path, DWORD access, DWORD sharing);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

  private:
    HANDLE handle_;
};

} // namespace byterange::testing

// A file that holds given bytes, on Windows: a temporary file deleted when it is closed.
#include <stdexcept>
#include <windows.h>

#include "core/bytes_file.h"

namespace byterange::testing {

namespace {

HANDLE handleOf(journal::NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

} // namespace

BytesFile::BytesFile(const std::string& bytes) {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    // With 0 as its number, GetTempFileNameW picks a free name and creates the file itself, so the
    // open below must accept a file that is already there.
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"brt", 0, name) == 0) {
        throw std::runtime_error("no temporary file");
    }
    // A share mode of 0 keeps others from opening the file while this handle lives, and
    // delete-on-close means that the destructor's CloseHandle also removes it.
    const HANDLE made = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD written = 0;
    if (made == INVALID_HANDLE_VALUE ||
        !WriteFile(made, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        throw std::runtime_error("temporary file not written");
    }
    file = reinterpret_cast<journal::NativeFile>(made);
}

BytesFile::~BytesFile() {
    CloseHandle(handleOf(file));
}

std::string BytesFile::bytes() const {
    LARGE_INTEGER size{};
    GetFileSizeEx(handleOf(file), &size);
    std::string read(static_cast<std::size_t>(size.QuadPart), '\0');
    // The zeroed structure asks for offset 0. Without it the read would start at the file pointer,
    // which the constructor's write left at the end.
    OVERLAPPED start{};
    DWORD got = 0;
    if (!read.empty() &&
        (!ReadFile(handleOf(file), read.data(), static_cast<DWORD>(read.size()), &got, &start) ||
         got != read.size())) {
        throw std::runtime_error("temporary file not read");
    }
    return read;
}

} // namespace byterange::testing

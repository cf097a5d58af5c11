// mkdtemp for MinGW: a folder under a random name, created by CreateDirectoryA, which fails
// rather than reuse a folder that exists already.
#define _CRT_RAND_S

#include "mkdtemp_win32.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>

extern "C" char* mkdtemp(char* pattern) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        return nullptr;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = length - 6; i < length; ++i) {
            unsigned int value = 0;
            if (rand_s(&value) != 0) {
                return nullptr;
            }
            pattern[i] = letters[value % (sizeof letters - 1)];
        }
        if (CreateDirectoryA(pattern, nullptr)) {
            return pattern;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return nullptr;
        }
    }
    return nullptr;
}

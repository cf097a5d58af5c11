// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace byterange::testing {

struct ScratchFolder {
    std::string path;

    // In the system's temporary folder, or below `base`.
    ScratchFolder();
    explicit ScratchFolder(const std::string& base);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string pathOf(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    // Every entry of the folder (recursively), by relative name: a file's bytes, or "<dir>"
    // and "<link>" for folders and symbolic links.
    std::map<std::string, std::string> entries() const;
};

// The bytes 0, 1, 2, ... (mod 256), `size` of them: easy to tell apart by position.
std::string countingBytes(std::size_t size, unsigned char first = 0);

} // namespace byterange::testing

// Scratch folders for tests that touch files.
#include "support/scratch_folder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace byterange::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() : ScratchFolder(fs::temp_directory_path().string()) {}

ScratchFolder::ScratchFolder(const std::string& base) {
    std::string pattern = (fs::path(base) / "byterange-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the Xs in place, so `pattern` holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch folder");
    }
    path = pattern;
}

// Uses the error_code forms because a destructor must not throw. With `path` cleared by its
// holder, nothing is removed.
ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // A test may have taken away the owner's rights to the folder, which would stop the removal.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

void ScratchFolder::write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(pathOf(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here, since writing to such a stream does nothing. Folders within
    // `name` must already exist.
    if (!out) {
        throw std::runtime_error("cannot write " + name);
    }
}

std::string ScratchFolder::read(const std::string& name) const {
    std::ifstream in(pathOf(name), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + name);
    }
    in.seekg(0, std::ios::end);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::map<std::string, std::string> ScratchFolder::entries() const {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        // Lexically: fs::relative would follow symbolic links.
        const std::string name = entry.path().lexically_relative(path).string();
        // Asked first because is_directory follows links: a link to a folder would otherwise be
        // listed as "<dir>".
        if (entry.is_symlink()) {
            result[name] = "<link>";
        } else if (entry.is_directory()) {
            result[name] = "<dir>";
        } else {
            result[name] = read(name);
        }
    }
    return result;
}

std::string countingBytes(std::size_t size, unsigned char first) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The cast wraps at 256: four bytes from 254 are 254, 255, 0, 1.
        bytes[i] = static_cast<char>(static_cast<unsigned char>(first + i));
    }
    return bytes;
}

} // namespace byterange::testing

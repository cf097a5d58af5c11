// A file that holds given bytes, on POSIX: an unnamed temporary file.
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

#include "core/bytes_file.h"

namespace byterange::testing {

BytesFile::BytesFile(const std::string& bytes) {
    std::FILE* made = std::tmpfile();
    if (made == nullptr) {
        throw std::runtime_error("no temporary file");
    }
    // The duplicate refers to the same open file, so the unnamed file lives on after fclose drops
    // the stream. From here the struct owns one bare descriptor, which the destructor closes.
    const int fd = ::dup(::fileno(made));
    std::fclose(made);
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("temporary file not written");
    }
    file = fd;
}

BytesFile::~BytesFile() {
    ::close(static_cast<int>(file));
}

std::string BytesFile::bytes() const {
    // Seeking to the end yields the size. It moves the shared offset, which does no harm because
    // pread and pwrite carry their own.
    std::string read(static_cast<std::size_t>(::lseek(static_cast<int>(file), 0, SEEK_END)), '\0');
    if (::pread(static_cast<int>(file), read.data(), read.size(), 0) !=
        static_cast<ssize_t>(read.size())) {
        throw std::runtime_error("temporary file not read");
    }
    return read;
}

} // namespace byterange::testing

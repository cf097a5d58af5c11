// Whole-file access: test a path, open a file for reading whole, and create or replace a file
// with new contents in one step. Failures are raised as file failures whose message is the
// path as typed, ": " and the system's text for the cause.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace byterange {

// True when the path names an existing file or directory. Never raises a file failure.
bool fileExists(std::string_view path);

// The platform's open file; defined by each platform layer.
struct OpenFile;
struct OpenFileCloser {
    void operator()(OpenFile* file) const noexcept;
};

// A file opened for reading and share-locked, so that no other run of byterange replaces it
// while this one uses it. Its bytes are read when a new file is written from them, so that
// they need not pass through this process at all.
struct FileContents {
    std::string_view path; // as typed; a view into the argument list
    std::uint32_t size = 0;
    std::unique_ptr<OpenFile, OpenFileCloser> file;
};

// Means "up to its end" for readWholeFile.
constexpr std::uint64_t wholeFile = ~std::uint64_t{0};

// The bytes of a file that a command's ranges can use: from `first` to one before `end`.
struct BytesAsked {
    std::uint64_t first = 0;
    std::uint64_t end = wholeFile;
};

// Opens the file, checks its size and locks it. Every failure a read can meet before the
// bytes are moved (no such file, a directory, too large, locked by a writer) is raised here.
// A file without a size of its own (a pipe, a device) is read once, up to its end but never
// past `asked.end`; only the bytes from `asked.first` on are kept, and its size is the count
// read. One that could only hold the bytes asked for by being too large fails before any read.
FileContents readWholeFile(std::string_view path, BytesAsked asked = {});

// `length` bytes of `source`, starting at `offset`: one piece of a new file.
struct FileSlice {
    const FileContents* source;
    std::uint64_t offset;
    std::uint64_t length;
};

// Creates the file, or replaces an existing one, with the slices joined in order. An
// existing regular file is replaced atomically: on failure it is left exactly as it was.
void writeWholeFile(std::string_view path, std::span<const FileSlice> contents);

} // namespace byterange

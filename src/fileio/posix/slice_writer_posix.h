// Moves slices of open files into an output file. Large slices that start on the same block
// boundary in both files go through the kernel (copy_file_range, which file systems with
// shared extents turn into clones); the others are held back and then read as the read plan
// says, a window of nearby bytes at a time, and written from the window in large calls. Holes
// in a sparse source stay holes in a new file.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fileio/file_access.h"

namespace byterange {

// Unmaps the window when its writer goes.
struct UnmapWindow {
    std::size_t length = 0;
    void operator()(char* start) const noexcept;
};

struct SliceWriter {
    int fd = -1;
    std::string_view path; // the destination as typed, for messages
    // A pipe or a terminal: written in order from where it stands, never at positions.
    bool sequential = false;
    // A new file, all zeros where nothing is written: holes of a source are skipped.
    bool keepsHoles = false;

    // Pieces held back, in the order they are written, and where each goes in the output.
    std::vector<FileSlice> pending;
    std::vector<std::uint64_t> pendingAt;
    // The window the pieces are read into, and the bytes that copyPieces moves.
    std::unique_ptr<char, UnmapWindow> buffer;
    std::size_t bufferSize = 0;
    std::uint64_t end = 0; // where the last byte put so far ends
};

// Puts the bytes of `slice` at `at` in the output (in order, for a sequential output).
void putSlice(SliceWriter& writer, const FileSlice& slice, std::uint64_t at);

// Writes what is held back. A new file whose last bytes were holes gets its full size.
void finishSlices(SliceWriter& writer);

// Puts `length` bytes that `fromFd` holds at `from` at `at` in the output, which may be the
// same file: the bytes are copied in pieces through the writer's one buffer, from the end
// backwards where the stretches overlap and the bytes move towards the end, so that no piece
// is overwritten before it is read. Failures to read name `fromPath`.
void copyPieces(SliceWriter& writer, int fromFd, std::uint64_t from, std::uint64_t length,
                std::uint64_t at, std::string_view fromPath);

// Reads exactly `length` bytes of `source` at `offset`; a file that ends first is a failure.
void readExactly(const FileContents& source, std::uint64_t offset, char* buffer,
                 std::size_t length);

// Writes all of `bytes` at `at`, or in order for a sequential output.
void writeExactly(const SliceWriter& writer, const char* bytes, std::size_t length,
                  std::uint64_t at);

} // namespace byterange

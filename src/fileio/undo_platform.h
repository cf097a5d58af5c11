// What the undo core asks of the platform it runs on: reading and writing records and files
// at an offset, checksums, putting back a file's size and what a write clears, flushing, and
// the signals that stop a run. Declared
// once here, defined by whichever platform is linked (posix/undo_platform_posix.cpp or
// win32/undo_platform_win32.cpp): no table of pointers and no virtual calls on the way to
// every byte. Failures are raised as file failures naming `path`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fileio/undo_record.h"

namespace byterange::journal {

// A file as the platform holds it: a descriptor, or a handle.
using NativeFile = std::intptr_t;

// How many bytes the file holds now.
std::uint64_t lengthOf(NativeFile file, std::string_view path);

// Reads exactly `length` bytes at `offset`; a file that ends first is a failure.
void readAt(NativeFile file, void* buffer, std::size_t length, std::uint64_t offset,
            std::string_view path);

// Writes all `length` bytes at `offset`.
void writeAt(NativeFile file, const void* bytes, std::size_t length, std::uint64_t offset,
             std::string_view path);

// Starts the stretch on its way to the disk without waiting for it, so that the flush at the
// end of a playback waits only for the last of it. May do nothing; errors are found again by
// that flush.
void startWriteBack(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept;

// After the old bytes went back: the old size (unless `sizeToo` is false), then what a write
// clears (capabilities, set-id bits; `capabilities` are the header's), then a flush.
void putBackSizeAndMetadata(NativeFile file, const Header& header, std::string capabilities,
                            bool sizeToo, std::string_view path);

// Raises the file failure EINTR, naming `path`, where a signal that ends the run was noted: a
// check point between two pieces of work that can still be undone.
void stopIfInterrupted(std::string_view path);

// Writes the stretch from `from` to `to` of the file to the disk, in pieces between which a
// signal may stop the run; then flushes the file's data (and its size) with every error counted.
void flushStretch(NativeFile file, std::uint64_t from, std::uint64_t to, std::string_view path);
void flushData(NativeFile file, std::string_view path);

// Cuts the file to `length` bytes.
void cutTo(NativeFile file, std::uint64_t length, std::string_view path);

} // namespace byterange::journal

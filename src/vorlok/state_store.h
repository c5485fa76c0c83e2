// SPDX-License-Identifier: BSD-2-Clause
// Small files the program keeps, the boot's ID and the time since boot. The
// definitions in state_store.cc are the program's only open, read, write,
// fsync, rename and unlink of files and its only reading of CLOCK_BOOTTIME;
// unit tests link an in-memory fake in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// What reading a file found.
enum class file_read { ok, missing, not_regular, unreadable };

// One read of at most buf.size() bytes from the start of the regular file
// at path, whatever its size; got is the number of bytes read. Nothing but
// a regular file is read: not a symbolic link, and opening never waits (a
// FIFO is not a regular file).
file_read read_small_file(const char* path, std::span<char> buf, std::size_t& got);

// Where the kernel gives this boot's ID.
constexpr const char boot_id_path[] = "/proc/sys/kernel/random/boot_id";

// The text of this boot's ID as the kernel gives it, in one read; false
// when it cannot be read.
[[nodiscard]] bool read_boot_id_text(std::span<char> buf, std::size_t& got);

enum class file_write { done, not_regular, failed };

// Replaces the regular file at path (or puts one where there is none) by
// one that holds bytes, so that a reader, a crash or a power loss finds
// the old file or the new one, whole: a new file of an unpredictable name,
// created with O_EXCL (never through a file or link already there) in the
// same folder and given mode (0600 unless said, exactly, whatever the
// umask: a file for others to read says 0644), written, flushed to disk,
// renamed over path, and the folder flushed. Anything else at path (a directory, a
// symbolic link, a FIFO, a device) is never replaced: not_regular. failed,
// with errno set, when a step fails. Either way the old file is untouched
// and the new one gone (a crash can leave it behind: ".NAME." and 12 hex
// digits).
[[nodiscard]] file_write replace_file(const char* path, std::span<const char> bytes,
                                      unsigned mode = 0600);

// Microseconds since boot, suspended time included (CLOCK_BOOTTIME): the
// clock that spaces the saves.
std::int64_t since_boot_us();

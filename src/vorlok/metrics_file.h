// SPDX-License-Identifier: BSD-2-Clause
// Files that other programs read: the metrics file. The definitions in
// metrics_file.cc are the program's only calls of open, write, rename and
// unlink on a named file; unit tests link a recording fake in their place.
#pragma once

#include <cstddef>
#include <span>

// Replaces the file named path with bytes so that a reader finds the old
// contents or the new, never a part of either: a new file is made in the
// same folder (O_EXCL, so nothing planted there is opened), given mode 0644
// (the metrics are for other users to read, whatever the umask), written
// whole and renamed over path. A rename replaces the name itself, so a
// symbolic link at path is replaced by the file and its target is never
// opened; a folder at path is not replaced (EISDIR). On any failure the new
// file is removed and path is left as it was. Gives 0, or the errno.
int replace_file(const char* path, std::span<const char> bytes);

// Reads the file named path into buf: its length, or -1 with errno set. A
// file longer than buf gives buf.size() + 1 (nothing of it is usable).
long read_small_file(const char* path, std::span<char> buf);

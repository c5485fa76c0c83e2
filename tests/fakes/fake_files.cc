// SPDX-License-Identifier: BSD-2-Clause
// Linked in place of metrics_file.cc: nothing here touches a disk.
#include "fake_files.h"

#include <cerrno>
#include <cstring>

#include "metrics_file.h"

// Answers the metrics layer from memory: replace_file appends the path and the bytes to two
// parallel vectors, and read_small_file serves one scripted text whatever the path.
fake_file_system files;

void reset_files()
{
    files = fake_file_system{};
}

int replace_file(const char* path, std::span<const char> bytes)
{
    if (files.replace_error != 0)
        return files.replace_error;
    files.paths.emplace_back(path);
    files.contents.emplace_back(bytes.data(), bytes.size());
    return 0;
}

long read_small_file(const char* path, std::span<char> buf)
{
    files.read_path = path;
    if (files.read_error != 0) {
        errno = files.read_error;
        return -1;
    }
    // Too long a text copies nothing and gives one more than the buffer holds: 10 bytes for a span
    // of 8 return 9.
    if (files.read_text.size() > buf.size())
        return static_cast<long>(buf.size()) + 1;
    std::memcpy(buf.data(), files.read_text.data(), files.read_text.size());
    return static_cast<long>(files.read_text.size());
}

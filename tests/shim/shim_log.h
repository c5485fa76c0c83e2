// SPDX-License-Identifier: BSD-2-Clause
// Appending one record line to a log file from inside a preloaded test
// library: one write per line, so lines of several processes never
// interleave, and errno as the caller left it.
#pragma once

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

inline void shim_append_line(const char* path, const char* text)
{
    const int saved = errno;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // A line that does not get out shows as a missing record to the
        // test that reads it.
        const auto len = static_cast<ssize_t>(std::strlen(text));
        const bool whole = write(fd, text, static_cast<std::size_t>(len)) == len;
        (void)whole;
        (void)close(fd);
    }
    errno = saved;
}

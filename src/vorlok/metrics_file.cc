// SPDX-License-Identifier: BSD-2-Clause
// The metrics file on disk: a new file in the same folder, written whole and
// renamed into place; and the bounded read of one for --status.
#include "metrics_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all of bytes; false, with errno set, when the file takes less.
bool write_all(int fd, std::span<const char> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int replace_file(const char* path, std::span<const char> bytes)
{
    // "PATH.XXXXXX": a name node_exporter skips (it reads *.prom only).
    char temp[4096];
    if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp))
        return ENAMETOOLONG;
    const int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0)
        return errno;
    int why = 0;
    if (fchmod(fd, 0644) != 0 || !write_all(fd, bytes))
        why = errno;
    if (close(fd) != 0 && why == 0)
        why = errno;   // a delayed write error shows here
    if (why == 0 && rename(temp, path) != 0)
        why = errno;
    if (why != 0)
        (void)unlink(temp);
    return why;
}

long read_small_file(const char* path, std::span<char> buf)
{
    // Non-blocking: a FIFO named by mistake must not hang the reader.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    std::size_t got = 0;
    for (;;) {
        char extra = 0;
        char* into = got < buf.size() ? buf.data() + got : &extra;
        const std::size_t room = got < buf.size() ? buf.size() - got : 1;
        const ssize_t n = read(fd, into, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int why = errno;
            (void)close(fd);
            errno = why;
            return -1;
        }
        if (n == 0)
            break;
        if (got >= buf.size()) {
            got = buf.size() + 1;   // longer than buf
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    (void)close(fd);
    return static_cast<long>(got);
}

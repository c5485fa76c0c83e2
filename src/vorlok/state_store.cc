// SPDX-License-Identifier: BSD-2-Clause
// The state layer: the program's only open, read, write, fsync, rename and
// unlink of files, and its only reading of the boot ID and of
// CLOCK_BOOTTIME. Names and paths are worked out by freq_file.h.
#include "state_store.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "freq_file.h"
#include "random_source.h"

namespace {

// One read into buf from an open descriptor, a signal's interruption
// repeated; -1 with errno on failure.
long read_once(int fd, std::span<char> buf)
{
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

bool write_all(int fd, std::span<const char> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A new file beside the old one in the folder dirfd, of a name nobody can
// have prepared (a few tries should one be taken); its descriptor, or -1.
int create_temp(int dirfd, std::string_view name, std::span<char, 256> temp)
{
    for (int tries = 0; tries < 8; ++tries) {
        std::array<std::uint8_t, 6> random{};
        if (!random_bytes(random))
            return -1;
        temp_name(name, random, temp);
        const int fd = openat(dirfd, temp.data(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Whether name in dirfd is a regular file or nothing: what a save may
// replace. Seen as it stands, a symbolic link not followed.
bool replaceable(int dirfd, const char* name)
{
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// The bytes into a new file of that mode, flushed to disk, renamed over name.
file_write write_and_rename(int dirfd, std::string_view name, std::span<const char> bytes,
                            unsigned mode)
{
    std::array<char, 256> target{};
    std::memcpy(target.data(), name.data(), name.size());   // under 256: the caller checked
    if (!replaceable(dirfd, target.data()))
        return file_write::not_regular;
    std::array<char, 256> temp{};
    const int fd = create_temp(dirfd, name, temp);
    if (fd < 0)
        return file_write::failed;
    bool done = fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, bytes) &&
                fsync(fd) == 0;
    int why = errno;
    if (close(fd) != 0 && done) {
        done = false;
        why = errno;
    }
    if (done && renameat(dirfd, temp.data(), dirfd, target.data()) == 0)
        return file_write::done;
    if (done)
        why = errno;
    (void)unlinkat(dirfd, temp.data(), 0);
    errno = why;
    return file_write::failed;
}

}  // namespace

file_read read_small_file(const char* path, std::span<char> buf, std::size_t& got)
{
    got = 0;
    // O_NONBLOCK: a FIFO in the file's place must not hold the start up;
    // O_NOFOLLOW: a symbolic link is not the file (a save would not replace
    // it either).
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        return file_read::not_regular;
    if (fd < 0)
        return errno == ENOENT ? file_read::missing : file_read::unreadable;
    struct stat st {};
    file_read outcome = file_read::ok;
    if (fstat(fd, &st) != 0) {
        outcome = file_read::unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        outcome = file_read::not_regular;
    } else {
        const long n = read_once(fd, buf);
        if (n < 0)
            outcome = file_read::unreadable;
        else
            got = static_cast<std::size_t>(n);
    }
    (void)close(fd);
    return outcome;
}

bool read_boot_id_text(std::span<char> buf, std::size_t& got)
{
    got = 0;
    const int fd = open(boot_id_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const long n = read_once(fd, buf);
    (void)close(fd);
    if (n < 0)
        return false;
    got = static_cast<std::size_t>(n);
    return true;
}

file_write replace_file(const char* path, std::span<const char> bytes, unsigned mode)
{
    std::array<char, 4096> dir{};
    std::string_view name;
    const std::string_view whole{path};
    if (!split_path(whole, dir, name) || name.size() >= 256) {
        errno = whole.empty() ? ENOENT : whole.back() == '/' ? EISDIR : ENAMETOOLONG;
        return file_write::failed;
    }
    const int dirfd = open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return file_write::failed;
    file_write done = write_and_rename(dirfd, name, bytes, mode);
    // The rename is on disk only once the folder is.
    if (done == file_write::done && fsync(dirfd) != 0)
        done = file_write::failed;
    const int why = errno;
    (void)close(dirfd);
    errno = why;
    return done;
}

std::int64_t since_boot_us()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// SPDX-License-Identifier: BSD-2-Clause
// The standard streams as the process found them: whether standard error
// is the journal (the program's only fstat of a standard stream, and its
// only read of the environment), and descriptors 0 to 2 held open.
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages.h"

bool stderr_is_journal()
{
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0)
        return false;
    return journal_stream_names(std::getenv("JOURNAL_STREAM"),
                                static_cast<unsigned long long>(st.st_dev),
                                static_cast<unsigned long long>(st.st_ino));
}

void keep_standard_streams_open()
{
    // open gives the lowest free descriptor, so each closed one of 0 to 2
    // is filled in turn; if /dev/null cannot be opened there is nothing
    // better to do, and the run goes on as it would have.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int got = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (got < 0)
            return;
        if (got != fd) {   // lower ones are open, so this cannot happen; be safe
            (void)close(got);
            return;
        }
    }
}

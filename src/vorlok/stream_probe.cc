// SPDX-License-Identifier: BSD-2-Clause
// Whether standard error is the journal: the program's only fstat of a
// standard stream, and its only read of the environment.
#include <cstdlib>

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

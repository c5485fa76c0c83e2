// SPDX-License-Identifier: BSD-2-Clause
// Output flushing with a memory of the first failure. No system calls here
// beyond what stdio does.
#include "output.h"

#include <cerrno>

namespace {
int first_errno = 0;   // of the first failed flush, for the whole run
}  // namespace

void flush_output(std::FILE* out)
{
    errno = 0;
    if (std::fflush(out) != 0 && first_errno == 0)
        first_errno = errno != 0 ? errno : EIO;
}

int output_failure(std::FILE* out)
{
    flush_output(out);
    if (first_errno != 0)
        return first_errno;
    return std::ferror(out) != 0 ? EIO : 0;
}

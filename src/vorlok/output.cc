// SPDX-License-Identifier: BSD-2-Clause
// Output flushing with a memory of the first failure. No system calls here
// beyond what stdio does.
#include "output.h"

#include <cerrno>

#include <sys/types.h>

namespace {

int first_errno = 0;   // of the first failed flush, for the whole run
std::FILE* discard = nullptr;   // made at the first call, kept for the run

ssize_t swallow(void* /*cookie*/, const char* /*buf*/, std::size_t size)
{
    return static_cast<ssize_t>(size);
}

}  // namespace

std::FILE* discard_stream()
{
    if (discard == nullptr)
        discard = fopencookie(nullptr, "w", {nullptr, swallow, nullptr, nullptr});
    return discard;
}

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

// SPDX-License-Identifier: BSD-2-Clause
// The random source: the program's only call of getrandom.
#include "random_source.h"

#include <cerrno>
#include <cstddef>

#include <sys/random.h>
#include <sys/types.h>

bool random_bytes(std::span<std::uint8_t> out)
{
    // A few bytes come whole in one call once the kernel's pool is ready (it
    // may wait for that early at boot); a wait that a signal interrupted is
    // tried again, a bounded number of times.
    std::size_t got = 0;
    for (int tries = 0; got < out.size() && tries < 8; ++tries) {
        const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    if (got < out.size()) {
        errno = EIO;
        return false;
    }
    return true;
}

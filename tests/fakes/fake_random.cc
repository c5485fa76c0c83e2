// SPDX-License-Identifier: BSD-2-Clause
// Linked in place of random_source.cc: scripted bytes, no getrandom.
#include "fake_random.h"

#include <algorithm>
#include <cerrno>

#include "fake_kernel.h"
#include "random_source.h"

// Serves scripted 8-byte draws and logs, for each, how many clock readings came before it, so a
// test can check the order of drawing and reading the time. The log and the count grow even when
// the draw is set to fail.
fake_random entropy;

void reset_random()
{
    entropy = fake_random{};
}

std::array<std::uint8_t, 8> wire_bytes(ntp_stamp s)
{
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 4; ++i) {
        // Most significant byte first: 0x9e3779b9 becomes 9e 37 79 b9.
        const int shift = 24 - 8 * i;
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s.seconds >> shift);
        b[static_cast<std::size_t>(i) + 4] = static_cast<std::uint8_t>(s.fraction >> shift);
    }
    return b;
}

bool random_bytes(std::span<std::uint8_t> out)
{
    ++entropy.draws;
    entropy.reads_before.push_back(fake.time_reads);
    if (entropy.error != 0) {
        errno = entropy.error;
        return false;
    }
    const auto bits =
        entropy.next < entropy.script.size() ? entropy.script[entropy.next++] : wire_bytes(fake_nonce);
    // A request longer than 8 bytes ends in zeros; a shorter one gets the leading bytes.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    std::copy_n(bits.begin(), std::min(out.size(), bits.size()), out.begin());
    return true;
}

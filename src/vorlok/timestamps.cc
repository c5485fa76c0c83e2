// SPDX-License-Identifier: BSD-2-Clause
// Differences of NTP timestamps. Pure arithmetic, no system calls here.
#include "vorlok.h"

double stamp_diff_us(ntp_stamp later, ntp_stamp earlier)
{
    // Subtract as 64-bit numbers (seconds in the upper half) modulo 2^64:
    // borrow a second when the fraction goes negative.
    const bool borrow = later.fraction < earlier.fraction;
    const std::uint32_t f = later.fraction - earlier.fraction;   // mod 2^32
    const std::uint32_t s = later.seconds - earlier.seconds - (borrow ? 1u : 0u);
    const auto signed_s = static_cast<std::int32_t>(s);          // two's complement
    // Both products are exact in double; the sum is rounded once.
    return static_cast<double>(signed_s) * 1000000.0 +
           static_cast<double>(f) * 0.00023283064365386963;
}

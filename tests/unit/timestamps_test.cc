// SPDX-License-Identifier: BSD-2-Clause
// NTP stamp conversions and differences, against exact values.
#include <gtest/gtest.h>

#include "vorlok.h"

TEST(usec_to_frac, exact_values)
{
    // Half a second is exactly 2147483648 units; the expected 2147483642 pins an approximation
    // that falls 6 short.
    struct { std::uint32_t usec, frac; } cases[] = {
        {0, 0}, {1, 4294}, {500000, 2147483642u}, {999999, 4294962990u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usec_to_frac(c.usec), c.frac) << c.usec;
}

TEST(usec_to_frac, never_above_the_exact_value_and_at_most_11_below)
{
    for (std::uint32_t u = 0; u < 1000000; ++u) {
        // Widened to 64 bits before the shift, which would lose the value in 32; the division
        // rounds down.
        const auto exact = static_cast<std::uint32_t>((std::uint64_t{u} << 32) / 1000000);
        const std::uint32_t f = usec_to_frac(u);
        // Must precede the next check: with f above exact, the unsigned exact - f would wrap. The
        // bound of 11 is reached at 999999.
        ASSERT_LE(f, exact) << u;
        ASSERT_LE(exact - f, 11u) << u;
    }
}

TEST(frac_to_usec, exact_values_and_steps)
{
    // The result is not monotonic: going from 2^25 - 1 to 2^25 drops it from 8191 to 7433, around
    // an exact 7812.5.
    struct { std::uint32_t frac, usec; } cases[] = {
        {0, 0}, {2147483648u, 500000}, {33554431u, 8191}, {33554432u, 7433},
        {4294967295u, 999999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frac_to_usec(c.frac), c.usec) << c.frac;
}

TEST(stamp_diff_us, borrows_and_wraps)
{
    // One unit is 1000000 / 2^32 us, so {3, 5} less {1, 7} is 2 s minus two units.
    struct { ntp_stamp later, earlier; double us; const char* what; } cases[] = {
        {{10, 0}, {9, 2147483648u}, 500000.0, "borrow half a second"},
        {{5, 0}, {5, 1}, -0.00023283064365386963, "one unit below"},
        {{3, 5}, {1, 7}, 1999999.9995343387, "borrow with seconds"},
        {{9, 0}, {10, 0}, -1000000.0, "negative second"},
        {{0, 0}, {4294967295u, 0}, 1000000.0, "seconds wrap"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stamp_diff_us(c.later, c.earlier), c.us) << c.what;
}

TEST(conversions, unix_time_and_clock_target)
{
    EXPECT_EQ(stamp_from_unix(0, 0), (ntp_stamp{2208988800u, 0}));
    const unix_time t = clock_target({3913056000u, 2147483648u});
    EXPECT_EQ(t.seconds, 1704067200u);
    EXPECT_EQ(t.nanoseconds, 500000000u);
    EXPECT_EQ(clock_target({0, 0}).seconds, 2085978496u);   // before the epoch offset: wraps
    // 4294 units are about 999.77 ns, so plain truncation to nanoseconds would fail here.
    EXPECT_EQ(clock_target({0, 4294}).nanoseconds, 1000u);
}

TEST(scale_16_16_us, one_second_either_way)
{
    EXPECT_EQ(scale_16_16_us(1), 15.2587890625);
    EXPECT_EQ(scale_16_16_us(65536), 1000000.0);
    // 4294901760 is 0xffff0000, which as a signed 32-bit value is -65536, or -1 s.
    EXPECT_EQ(scale_16_16_us(static_cast<std::int32_t>(4294901760u)), -1000000.0);
}

// SPDX-License-Identifier: BSD-2-Clause
// What a decision tells the kernel: the maximum error as the root distance
// of the band's furthest edge, the estimated error from its half-width and
// the noise; and the names of the kernel's state.
#include "sync_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture.h"
#include "phaselock.h"

namespace {

decision_report band(double low, double high, double noise = 0.0)
{
    decision_report r{};
    r.outcome = decision_outcome::decided;
    r.phase_low_us = low;
    r.phase_high_us = high;
    r.noise_us = noise;
    return r;
}

}  // namespace

TEST(decision_errors, root_distance_of_the_furthest_edge)
{
    struct {
        const char* what;
        decision_report rep;
        double root_delay_us, root_dispersion_us;
        std::int64_t maxerror, esterror;
    } cases[] = {
        // 30 + 1000 / 2 + 200 = 730; half-width (30 - -10) / 2 = 20.
        {"band around zero", band(-10.0, 30.0), 1000.0, 200.0, 730, 20},
        // The lower edge is further: 50 + 0 + 0; half-width 20.
        {"band below zero", band(-50.0, -10.0), 0.0, 0.0, 50, 20},
        // 12.25 rounds up to 13; half-width 0.125 up to 1.
        {"fractions round up", band(12.0, 12.25), 0.0, 0.0, 13, 1},
        // A negative root delay or dispersion counts by its size:
        // 5 + 40 / 2 + 7 = 32.
        {"negative root values", band(-5.0, 5.0), -40.0, -7.0, 32, 5},
        // Half-width 3 and noise 4 add to 5 in quadrature.
        {"noise in quadrature", band(-3.0, 3.0, 4.0), 0.0, 0.0, 3, 5},
        // Beyond 16 s the kernel's bound: nothing known.
        {"edge beyond 16 s", band(-2e7, 1.0), 0.0, 0.0, 16000000, 10000001},
        {"not-a-number edge", band(std::nan(""), 1.0), 0.0, 0.0, 16000000, 16000000},
        {"not-a-number upper edge", band(-1.0, std::nan("")), 0.0, 0.0, 16000000, 16000000},
        {"infinite band", band(-INFINITY, INFINITY), 0.0, 0.0, 16000000, 16000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const sync_errors e = decision_errors(c.rep, c.root_delay_us, c.root_dispersion_us);
        EXPECT_EQ(e.maxerror_us, c.maxerror);
        EXPECT_EQ(e.esterror_us, c.esterror);
    }
}

TEST(kernel_synchronised, the_kernels_state_and_the_unsync_bit_both)
{
    kernel_sync k;   // as at boot
    EXPECT_FALSE(kernel_synchronised(k));
    k.state = 0;
    k.status = sta_pll;
    EXPECT_TRUE(kernel_synchronised(k));
    k.status = sta_pll | sta_unsync;   // a state that says OK does not override the bit
    EXPECT_FALSE(kernel_synchronised(k));
    k.status = 0;
    k.state = clock_state_error;
    EXPECT_FALSE(kernel_synchronised(k));
}

TEST(print_status_bits, hex_then_the_names_of_the_bits_set)
{
    struct {
        std::int32_t status;
        const char* text;
    } cases[] = {
        {0, "0x0000"},
        {0x0040, "0x0040 UNSYNC"},
        {0x2001, "0x2001 PLL NANO"},
        {0xffff, "0xffff PLL PPSFREQ PPSTIME FLL INS DEL UNSYNC FREQHOLD PPSSIGNAL PPSJITTER "
                 "PPSWANDER PPSERROR CLOCKERR NANO MODE CLK"},
    };
    for (const auto& c : cases) {
        capture out;
        print_status_bits(out.f, c.status);
        EXPECT_EQ(out.text(), c.text);
    }
    EXPECT_STREQ(clock_state_name(0), "TIME_OK");
    EXPECT_STREQ(clock_state_name(5), "TIME_ERROR");
    EXPECT_STREQ(clock_state_name(6), "unknown");
    EXPECT_STREQ(clock_state_name(-1), "unknown");
}

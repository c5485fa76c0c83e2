// SPDX-License-Identifier: BSD-2-Clause
// put_fixed must print exactly what printf prints, ties and all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "fixed_format.h"
#include "seed.h"

namespace {

// Prints v with put_fixed and with snprintf at each precision and compares the bytes. A failed
// ASSERT leaves only this function, so a caller that loops has to ask HasFatalFailure() itself.
void expect_like_printf(double v)
{
    for (int precision : {1, 3, 4}) {
        char want[512];
        const char* format = precision == 4 ? "%.4f" : (precision == 3 ? "%.3f" : "%.1f");
        std::snprintf(want, sizeof want, format, v);   // NOLINT(clang-diagnostic-format-nonliteral)
        char got[32];
        const std::size_t n = put_fixed(got, v, precision);
        // Zero means put_fixed declined the value, which is allowed only for infinities, NaN and
        // magnitudes from the limit on; a refusal of 1.5 fails the test.
        if (n == 0) {
            // With four decimals, values from 2^63 / 10^4 on (above 2^49) are
            // printf's: their digits pass 2^63.
            const double limit = precision == 4 ? 562949953421312.0 : 9007199254740992.0;
            ASSERT_TRUE(!std::isfinite(v) || std::fabs(v) >= limit) << want;
            continue;
        }
        ASSERT_EQ(std::string(got, n), want) << std::hexfloat << v;
    }
}

}  // namespace

TEST(put_fixed, chosen_values)
{
    // 0.25 and 0.0625 are exact in binary, so they are true ties at one and three decimals and go
    // to the even digit: 0.2 and 0.062. -0.0004 must keep its sign as -0.000.
    const double values[] = {0.0, -0.0, 0.05, 0.15, 0.25, 0.35, -0.25, 0.0625, 0.0005, 0.0015,
                             -0.0004, 1.5, 2.5, 0.95, 9.95, 99.95, 999.9995, 1e-300, 5e-324,
                             -5e-324, 123456.789, -1430.9, 337966.05, 4503599627370495.5,
                             9007199254740991.0, 9007199254740992.0, 1e300, INFINITY, -INFINITY,
                             NAN};
    for (double v : values)
        expect_like_printf(v);
}

TEST(put_fixed, random_values)
{
    std::mt19937_64 rng(test_seed("random values"));
    std::uniform_real_distribution<double> wide(-2e6, 2e6);
    std::uniform_int_distribution<int> k(-12, 15);
    for (int i = 0; i < 300000; ++i) {
        expect_like_printf(wide(rng));
        expect_like_printf(std::ldexp(wide(rng), k(rng) * 4));
        // Exact ties of the last digit: odd multiples of half a step.
        const double step = i % 2 ? 0.1 : 0.001;
        // With 7 drawn and an odd i this is 7.5 * 0.1 = 0.75, halfway between 0.7 and 0.8.
        expect_like_printf((static_cast<double>(rng() % 2000000) + 0.5) * step);
        // Raw bits also reach subnormals, infinities and NaNs, which the distributions above do
        // not give.
        std::uint64_t bits = rng();
        double any = 0;
        std::memcpy(&any, &bits, sizeof any);
        expect_like_printf(any);
        if (HasFatalFailure())
            return;
    }
}

// SPDX-License-Identifier: BSD-2-Clause
// The frequency discipline: a ring of the last 16 samples, the envelope
// hulls of their error bars and the feasible polygon of frequency errors.
// Its state lives for the whole process and is touched only here.
#pragma once

#include <cstdint>

// Owned by the driver; non-zero turns on diagnostics. Declared here too, for
// the discipline's own users.
extern int debug;   // NOLINT(readability-redundant-declaration)
extern double min_delay;   // microseconds taken off every error bar

// One sample in; the frequency to use from now on out (kernel units,
// ppm * 65536). Prints its outcome lines on standard output.
std::int32_t contemplate_data(std::uint32_t arrival_s, std::int32_t freq,
                              double skew_us, double errorbar_us);

// A double cut toward zero to a signed 32-bit integer: values beyond the
// range give the nearer limit, not-a-number gives 0. (A plain cast of such
// values is undefined behaviour.)
constexpr std::int32_t truncate_to_int32(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);   // truncates toward zero
}

static_assert(truncate_to_int32(12.9) == 12);
static_assert(truncate_to_int32(-12.9) == -12);
static_assert(truncate_to_int32(-0.7) == 0);
static_assert(truncate_to_int32(1e300) == INT32_MAX);
static_assert(truncate_to_int32(-1e300) == INT32_MIN);

// SPDX-License-Identifier: BSD-2-Clause
// The frequency discipline: a ring of the last 16 samples, the envelope
// hulls of their error bars and the feasible polygon of frequency errors.
// Its state lives for the whole process and is touched only here.
#pragma once

#include <cstdint>
#include <cstdio>

// Owned by the driver; non-zero turns on diagnostics. Declared here too, for
// the discipline's own users.
extern int debug;   // NOLINT(readability-redundant-declaration)
extern double min_delay;   // microseconds taken off every error bar

// One sample in; the frequency to use from now on out (kernel units,
// ppm * 65536). Prints its outcome lines on standard output, or on the
// stream set below.
std::int32_t contemplate_data(std::uint32_t arrival_s, std::int32_t freq,
                              double skew_us, double errorbar_us);

// The stream contemplate_data prints on from now on; nullptr: standard
// output again. (A run that keeps its log to one line per reply gives a
// stream that discards.)
void set_discipline_output(std::FILE* out);

// What a discipline's newest call made of its samples, for those who report
// on the clock (the kernel's error estimates, status, metrics) without
// reaching into the discipline. Every discipline keeps one and fills it on
// every call; all zero until the first call.
enum class decision_outcome : int { none = 0, inconsistent = 1, decided = 2 };

struct decision_report {
    decision_outcome outcome;   // of the newest call; none while the samples fill
    std::uint32_t arrival_s;    // the newest sample's whole NTP second
    double phase_low_us;        // the band of clock phases the samples allow at
    double phase_high_us;       //   the newest sample, low <= high (decided only)
    double slope_low_ppm;       // the band of frequency errors they allow
    double slope_high_ppm;      //   (decided only)
    double noise_us;            // RMS measurement noise the discipline sees; 0: not known
    std::int32_t window;        // samples the decision looked at
    std::int32_t freq;          // the frequency the call returned, kernel units
    std::uint64_t decisions;    // calls that ended decided or inconsistent, since start
    std::uint64_t inconsistent; // of those, the inconsistent ones
};

// The report of contemplate_data's newest call.
const decision_report& contemplate_report();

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

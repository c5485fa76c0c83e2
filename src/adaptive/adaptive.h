// SPDX-License-Identifier: BSD-2-Clause
// The adaptive discipline: a second frequency discipline beside phaselock's,
// that needs no tuning. It keeps up to 64 samples, learns the path's
// shortest round trip, finds the longest run of newest samples that one
// phase and one frequency explain within their error bars, and steers the
// kernel frequency to that frequency plus a bounded pull on the phase.
// Its state lives for the whole process and is touched only here; no
// system calls.
#pragma once

#include <cstdint>
#include <cstdio>

struct decision_report;   // phaselock.h

// A day of the samples' NTP milliseconds.
constexpr std::int64_t ms_per_day = 86400000;

// One accepted reply as the discipline sees it: the values of its
// measurement line, so that replaying a log gives the discipline exactly
// what live mode gave it.
struct adaptive_sample {
    std::int64_t arrival_ms;   // NTP milliseconds: day * ms_per_day + second * 1000 + ms
    std::int32_t freq;         // kernel frequency in effect up to this sample (ppm * 65536)
    double skew_us;            // server minus local
    double delay_us;           // round trip less the server's hold time
    bool stepped;              // the clock was just set from this reply (-s)
};

// What the discipline is told at start.
struct adaptive_settings {
    bool fixed_min_delay = false;   // -q given: its value is the path's shortest round trip
    double min_delay_us = 0.0;
};

struct adaptive_state;   // the discipline's memory; one per process in the program

// The largest kernel frequency it asks for either way: the kernel's range.
constexpr double adaptive_limit_ppm = 500.0;

// The process's one adaptive discipline.
adaptive_state& process_adaptive();

// Applies the settings; before the first sample.
void adaptive_configure(adaptive_state& st, const adaptive_settings& set);

// One sample in; the kernel frequency to use from now on out (ppm * 65536,
// within +-500 ppm). Prints one "# adaptive" line on out.
std::int32_t adaptive_decide(adaptive_state& st, const adaptive_sample& s, std::FILE* out);

// The end of the phase correction in progress: the NTP millisecond at which
// the pull on the phase has delivered what the last decision planned, or -1
// when none is in progress.
std::int64_t adaptive_pull_ends(const adaptive_state& st);

// The correction ends at now_ms (at or after adaptive_pull_ends): from here
// the kernel runs at the best estimate of the frequency alone, which this
// gives (ppm * 65536); prints one "# adaptive hold" line on out. The
// caller writes it, as it writes what adaptive_decide gives.
std::int32_t adaptive_hold(adaptive_state& st, std::int64_t now_ms, std::FILE* out);

// What the newest call made of its samples.
const decision_report& adaptive_report(const adaptive_state& st);
const decision_report& adaptive_report();

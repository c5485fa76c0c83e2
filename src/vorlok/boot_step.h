// SPDX-License-Identifier: BSD-2-Clause
// The step at start (-b limit): the first replies of a run decide, once,
// whether the clock is so far off that it is stepped rather than left to the
// discipline, which only ever changes the frequency. Two replies in a row
// must agree: each puts the clock more than the limit off, and the two
// offsets lie within the limit of each other, so that one stray reply
// steps nothing. While that is open the first requests go out 2 s apart.
// The replies it holds back, and the one it steps on, never reach the
// discipline: its samples all come after the step, with no phase jump in
// them. Plain computation; the step itself is kernel_clock.h's.
#pragma once

#include <cstdint>
#include <limits>

#include "vorlok.h"

// The first replies that may ask for the step; a third that does not agree
// with the second closes the check without one.
constexpr int boot_replies = 3;
// The first requests go out this far apart while the check is open.
constexpr std::int64_t boot_spacing_us = 2000000;
constexpr std::int32_t boot_requests = 4;

// What the check makes of one accepted reply.
enum class boot_verdict {
    go_on,   // no check, or it is over: the reply is taken as usual
    hold,    // beyond the limit, not confirmed yet: kept from the discipline
    step,    // confirmed: step the clock by this reply's offset, keep it from the discipline
    give_up  // the first replies disagree: no step; the reply is taken as usual
};

// Where the check stands, for the run.
struct boot_check {
    bool done = false;        // decided; from now on every reply goes on
    int judged = 0;           // replies looked at so far
    bool held = false;        // the reply before was beyond the limit
    double held_skew_us = 0;  // and put the clock this far off
};

// Judges one accepted reply whose offset (server minus ours) is skew_us.
// limit_us of 0 or below: no check. A reply while -s sets the clock ends
// the check (the clock is set anyway).
boot_verdict judge_boot(boot_check& b, std::int32_t limit_us, double skew_us, bool clock_set);

// Whether the check still waits for replies.
constexpr bool boot_open(const boot_check& b, std::int32_t limit_us)
{
    return limit_us > 0 && !b.done;
}

// The wait until the request after number sent_count (just sent): the
// short spacing while the check is open, for the first boot_requests
// requests, when there is another to send and the interval is longer;
// else the interval.
std::int64_t next_request_us(const probe_config& cfg, const boot_check& b,
                             std::int32_t sent_count);

// The step, in whole nanoseconds of an offset in microseconds: truncated
// toward zero, not-a-number 0, and saturated at +-2^62 ns (146 years),
// beyond any offset that two NTP stamps can give.
constexpr std::int64_t step_ns_of(double offset_us)
{
    constexpr double bound = 4611686018427387904.0;   // 2^62
    if (!(offset_us == offset_us))
        return 0;   // tested first: a constant expression may not compute with it
    const double ns = offset_us * 1000.0;
    if (ns >= bound)
        return std::int64_t{1} << 62;
    if (ns <= -bound)
        return -(std::int64_t{1} << 62);
    return static_cast<std::int64_t>(ns);
}

static_assert(step_ns_of(1.5) == 1500);
static_assert(step_ns_of(-0.0009) == 0);
static_assert(step_ns_of(-3600e6) == -3600000000000);
static_assert(step_ns_of(std::numeric_limits<double>::infinity()) == std::int64_t{1} << 62);
static_assert(step_ns_of(-1e300) == -(std::int64_t{1} << 62));
static_assert(step_ns_of(std::numeric_limits<double>::quiet_NaN()) == 0);

// A reading of the real-time clock moved by a step: seconds and 0 to
// 999999999 nanoseconds, the step split the same way and the carry taken.
struct wall_time {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

constexpr wall_time add_step(wall_time now, std::int64_t step_ns)
{
    constexpr std::int64_t ns_per_s = 1000000000;
    wall_time t{now.seconds + step_ns / ns_per_s, now.nanoseconds + step_ns % ns_per_s};
    if (t.nanoseconds < 0) {
        t.nanoseconds += ns_per_s;
        --t.seconds;
    } else if (t.nanoseconds >= ns_per_s) {
        t.nanoseconds -= ns_per_s;
        ++t.seconds;
    }
    return t;
}

static_assert(add_step({100, 900000000}, 200000000).seconds == 101);
static_assert(add_step({100, 900000000}, 200000000).nanoseconds == 100000000);
static_assert(add_step({100, 100000000}, -200000000).seconds == 99);
static_assert(add_step({100, 100000000}, -200000000).nanoseconds == 900000000);
static_assert(add_step({100, 0}, -3600000000001).seconds == -3501);
static_assert(add_step({100, 0}, -3600000000001).nanoseconds == 999999999);

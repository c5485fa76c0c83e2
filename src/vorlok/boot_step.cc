// SPDX-License-Identifier: BSD-2-Clause
// The check at start of -b: which replies step the clock, and the spacing
// of the first requests while it is open. No system calls here.
#include "boot_step.h"

#include <cmath>

boot_verdict judge_boot(boot_check& b, std::int32_t limit_us, double skew_us, bool clock_set)
{
    if (!boot_open(b, limit_us))
        return boot_verdict::go_on;
    if (clock_set) {   // -s has just set the clock from this reply
        b.done = true;
        return boot_verdict::go_on;
    }
    ++b.judged;
    const double limit = static_cast<double>(limit_us);
    const bool beyond = !(std::fabs(skew_us) <= limit);
    if (!beyond) {
        b.done = true;   // close enough: the discipline takes it from here
        return boot_verdict::go_on;
    }
    // Two replies in a row, both beyond the limit, within it of each other.
    const bool agrees = b.held && std::fabs(skew_us - b.held_skew_us) <= limit;
    if (agrees) {
        b.done = true;
        return boot_verdict::step;
    }
    if (b.judged >= boot_replies) {
        b.done = true;
        return boot_verdict::give_up;
    }
    b.held = true;
    b.held_skew_us = skew_us;
    return boot_verdict::hold;
}

std::int64_t next_request_us(const probe_config& cfg, const boot_check& b,
                             std::int32_t sent_count)
{
    const std::int64_t interval_us = static_cast<std::int64_t>(cfg.interval) * 1000000;
    const bool early = sent_count < boot_requests;
    const bool another = cfg.probe_count == 0 || sent_count < cfg.probe_count;
    if (boot_open(b, cfg.boot_step) && early && another && interval_us > boot_spacing_us)
        return boot_spacing_us;
    return interval_us;
}

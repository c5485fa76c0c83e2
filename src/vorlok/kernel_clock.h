// SPDX-License-Identifier: BSD-2-Clause
// The kernel's clock as the rest of the program sees it. The definitions in
// kernel_clock.cc are the only callers of clock_gettime, clock_settime,
// adjtimex and capget; unit tests link a recording fake in their place. A
// refusal of a frequency read or write or of a clock setting is reported as
// perror would (with the journal's priority prefix, see messages.h) and ends
// the process with status 1; the sync state calls leave it to the caller.
#pragma once

#include <cstdint>

#include "sync_state.h"
#include "vorlok.h"

// The current real time as an NTP stamp (whole microseconds). Cannot fail.
void vlk_gettime(std::uint32_t& seconds, std::uint32_t& fraction);
ntp_stamp vlk_now();

// The kernel's frequency adjustment, ppm * 65536.
std::int32_t read_freq();

// Writes the kernel frequency; gives the frequency the kernel reports after.
std::int32_t set_freq(std::int32_t freq);

// Steps CLOCK_REALTIME to the stamp; gives what was set.
unix_time set_clock_to(ntp_stamp when);

// Steps CLOCK_REALTIME by step_ns from what it reads now (-b); gives what
// was set, in Unix seconds (mod 2^32) and nanoseconds.
unix_time step_clock_by(std::int64_t step_ns);

// Whether the process holds CAP_SYS_TIME in its effective set, the
// privilege that setting the clock and writing the frequency need. A read
// of the capability sets (capget), never a trial write; true when the
// sets cannot be read, so that the kernel has the last word.
bool may_change_clock();

// The kernel's NTP state, read without changing anything (adjtimex with
// modes 0, which needs no privilege). False, with errno set, when the
// kernel refuses the read.
[[nodiscard]] bool read_kernel_sync(kernel_sync& out);

// Tells the kernel that the clock is synchronised: its status as read, with
// STA_UNSYNC alone cleared, and the maximum and estimated error in us. The
// kernel then grows the maximum error by itself (500 us a second) and sets
// STA_UNSYNC again once it passes 16 s. False, with errno set, when the
// kernel refuses.
[[nodiscard]] bool set_sync_state(std::int64_t maxerror_us, std::int64_t esterror_us);

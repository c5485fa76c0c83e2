// SPDX-License-Identifier: BSD-2-Clause
// The kernel clock layer: the program's only calls of clock_gettime on the
// real-time clock, clock_settime (to a server's time, or by a step) and
// adjtimex, and the capget that tells whether the last two may succeed.
#include "kernel_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <linux/capability.h>
#include <sys/timex.h>

#include "boot_step.h"
#include "messages.h"

// glibc's wrapper of the system call. Its declaration is in libcap's
// header, which the program does not otherwise need.
extern "C" int capget(cap_user_header_t header, cap_user_data_t data);

namespace {

[[noreturn]] void fail(const char* call)
{
    say_errno(stderr, priority::err, call);
    std::exit(1);
}

static_assert(sta_pll == STA_PLL && sta_unsync == STA_UNSYNC && sta_nano == STA_NANO);
static_assert(clock_state_error == TIME_ERROR);

}  // namespace

void vlk_gettime(std::uint32_t& seconds, std::uint32_t& fraction)
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    const auto usec = static_cast<std::uint32_t>(now.tv_nsec / 1000);   // remainder dropped
    const ntp_stamp s = stamp_from_unix(static_cast<std::int64_t>(now.tv_sec), usec);
    seconds = s.seconds;
    fraction = s.fraction;
}

ntp_stamp vlk_now()
{
    ntp_stamp s;
    vlk_gettime(s.seconds, s.fraction);
    return s;
}

std::int32_t read_freq()
{
    timex tx{};
    tx.modes = 0;   // change nothing
    if (adjtimex(&tx) < 0)
        fail("adjtimex");
    return static_cast<std::int32_t>(tx.freq);
}

std::int32_t set_freq(std::int32_t freq)
{
    timex tx{};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = freq;
    if (adjtimex(&tx) < 0)
        fail("adjtimex");
    return static_cast<std::int32_t>(tx.freq);
}

unix_time set_clock_to(ntp_stamp when)
{
    const unix_time t = clock_target(when);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.seconds);   // widened without sign
    ts.tv_nsec = static_cast<long>(t.nanoseconds);
    if (clock_settime(CLOCK_REALTIME, &ts) < 0)
        fail("clock_settime");
    return t;
}

unix_time step_clock_by(std::int64_t step_ns)
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    // A step of at most 2^62 ns from a clock inside 2^34 s cannot overflow.
    const wall_time t = add_step({static_cast<std::int64_t>(now.tv_sec), now.tv_nsec}, step_ns);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.seconds);
    ts.tv_nsec = static_cast<long>(t.nanoseconds);
    if (clock_settime(CLOCK_REALTIME, &ts) < 0)
        fail("clock_settime");
    return {static_cast<std::uint32_t>(t.seconds), static_cast<std::uint32_t>(t.nanoseconds)};
}

bool may_change_clock()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;   // this process
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (capget(&header, sets) < 0)
        return true;   // cannot tell: the clock calls report what the kernel says
    return (sets[CAP_SYS_TIME / 32].effective >> (CAP_SYS_TIME % 32) & 1u) != 0;
}

bool read_kernel_sync(kernel_sync& out)
{
    timex tx{};
    tx.modes = 0;   // change nothing
    const int state = adjtimex(&tx);
    if (state < 0)
        return false;
    out.state = state;
    out.status = static_cast<std::int32_t>(tx.status);
    out.maxerror_us = static_cast<std::int64_t>(tx.maxerror);
    out.esterror_us = static_cast<std::int64_t>(tx.esterror);
    out.freq = static_cast<std::int64_t>(tx.freq);
    return true;
}

bool set_sync_state(std::int64_t maxerror_us, std::int64_t esterror_us)
{
    timex tx{};
    tx.modes = 0;
    if (adjtimex(&tx) < 0)
        return false;
    // The bits as the kernel holds them, less STA_UNSYNC; the kernel keeps
    // its read-only bits whatever is written.
    const int status = tx.status & ~STA_UNSYNC;
    tx = timex{};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    tx.status = status;
    tx.maxerror = static_cast<long>(maxerror_us);
    tx.esterror = static_cast<long>(esterror_us);
    return adjtimex(&tx) >= 0;
}

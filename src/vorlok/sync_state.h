// SPDX-License-Identifier: BSD-2-Clause
// The kernel's NTP state as the program reads and writes it: the record,
// the status bits and clock states by name, and the maximum and estimated
// error that a decision of the discipline gives the kernel. No system calls
// here: kernel_clock.h reads and writes the kernel.
#pragma once

#include <cstdint>
#include <cstdio>

struct decision_report;   // phaselock.h

// The kernel's status bits (Linux's STA_* values; kernel_clock.cc checks
// that they agree with <sys/timex.h>).
constexpr std::int32_t sta_pll = 0x0001;
constexpr std::int32_t sta_unsync = 0x0040;
constexpr std::int32_t sta_nano = 0x2000;

// adjtimex's result when the kernel holds the clock unsynchronised.
constexpr int clock_state_error = 5;   // TIME_ERROR

// The kernel's bound on the maximum and the estimated error: 16 s in us.
// It grows the maximum error by 500 us every second, and sets STA_UNSYNC
// once the growth takes it past this bound.
constexpr std::int64_t kernel_error_limit_us = 16000000;
constexpr std::int64_t kernel_error_growth_us_per_s = 500;

// What the kernel says about the clock.
struct kernel_sync {
    int state = clock_state_error;   // adjtimex's result: TIME_OK (0) to TIME_ERROR (5)
    std::int32_t status = sta_unsync;
    std::int64_t maxerror_us = kernel_error_limit_us;
    std::int64_t esterror_us = kernel_error_limit_us;
    std::int64_t freq = 0;           // ppm * 65536
};

// The kernel's own verdict, as timedatectl, systemd-time-wait-sync and
// node_exporter read it: not in TIME_ERROR, and STA_UNSYNC clear.
constexpr bool kernel_synchronised(const kernel_sync& k)
{
    return k.state != clock_state_error && (k.status & sta_unsync) == 0;
}

// A number of microseconds as the kernel takes an error: whole
// microseconds rounded up, from 0 to the 16 s bound. Not-a-number, and
// anything from 16 s on, is the bound: nothing is known.
constexpr std::int64_t kernel_error_us(double us)
{
    if (!(us == us) || us >= static_cast<double>(kernel_error_limit_us))
        return kernel_error_limit_us;
    if (us <= 0.0)
        return 0;
    const auto whole = static_cast<std::int64_t>(us);   // cut toward zero, then up
    return static_cast<double>(whole) < us ? whole + 1 : whole;
}

static_assert(kernel_error_us(0.0) == 0);
static_assert(kernel_error_us(-3.5) == 0);
static_assert(kernel_error_us(12.0) == 12);
static_assert(kernel_error_us(12.01) == 13);
static_assert(kernel_error_us(15999999.5) == 16000000);
static_assert(kernel_error_us(1e300) == 16000000);
static_assert(kernel_error_us(__builtin_nan("")) == 16000000);

struct sync_errors {
    std::int64_t maxerror_us = kernel_error_limit_us;
    std::int64_t esterror_us = kernel_error_limit_us;
};

// What a decided report tells the kernel. The maximum error is the root
// distance of the newest sample: the edge of the phase band furthest from
// zero, plus half the server's root delay and its root dispersion (both
// taken as magnitudes). The estimated error adds the band's half-width and
// the measurement noise in quadrature.
sync_errors decision_errors(const decision_report& rep, double root_delay_us,
                            double root_dispersion_us);

// "TIME_OK", "TIME_INS", "TIME_DEL", "TIME_OOP", "TIME_WAIT", "TIME_ERROR",
// or "unknown" for any other value.
const char* clock_state_name(int state);

// The status as "0xHHHH" and the names of the bits set, each after a blank
// ("0x2040 UNSYNC NANO"); no newline.
void print_status_bits(std::FILE* out, std::int32_t status);

// SPDX-License-Identifier: BSD-2-Clause
// The run settings and the NTP timestamp, shared by every part of the
// driver. Only plain records and pure conversions live here; nothing in
// this header reaches the kernel.
#pragma once

#include <cstdint>

// Settings of one run, filled from the command line. After start-up only the
// probe loop changes it, clearing set_clock once the run has what it wanted.
struct probe_config {
    std::int32_t probe_count = 0;     // requests after which the run ends; 0: no limit
    std::int32_t goodness = 0;        // microseconds; end at the first slop below it; 0: off
    const char* hostname = nullptr;   // the option argument itself
    std::int32_t interval = 600;      // seconds between requests
    std::int32_t live = 0;            // count of -l: feed the frequency discipline
    std::int16_t local_port = 0;      // low 16 bits of -p, read as signed
    std::int32_t set_clock = 0;       // count of -s: step the clock on accepted replies
    std::int32_t cross_check = 1;     // cleared by -t: skip the sanity checks
    std::int32_t adaptive = 0;        // count of -a: live mode and replay use the adaptive discipline
    bool min_delay_given = false;     // -q was given: the adaptive discipline takes it as the path's
    std::int32_t boot_step = 0;       // -b, microseconds: step once at start when the first
                                      // replies agree on more; 0 or below: no step
    const char* metrics_path = nullptr;   // -m: the metrics file; nullptr: none
    std::int32_t one_entry = 0;       // count of -j: one journal entry per reply
    // Network Time Security (-n, -C, -N): authenticated requests and replies.
    bool nts = false;                 // -n
    const char* nts_ca_file = nullptr;  // -C: trust this CA file, not the system's store
    std::uint16_t nts_ke_port = 4460;   // -N: the key exchange's TCP port
};

extern int debug;   // count of -d; any non-zero value turns on every diagnostic

// An NTP timestamp in host byte order: seconds since 1900 (mod 2^32) and
// the fraction of a second in units of 2^-32 s.
struct ntp_stamp {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;
};

constexpr bool operator==(ntp_stamp a, ntp_stamp b)
{
    return a.seconds == b.seconds && a.fraction == b.fraction;
}

// 1900-01-01 to 1970-01-01 in seconds.
constexpr std::uint32_t ntp_epoch_offset = 2208988800u;

// Microseconds (0 to 999999) to a fraction: u * 4294.96728515625, never above
// the exact value and at most 11 units below it. No overflow for u < 10^6.
constexpr std::uint32_t usec_to_frac(std::uint32_t u)
{
    return u * 4294u + ((u * 1981u) >> 11);
}

// A fraction to microseconds: x / 4096 less 759 for every 2^26 units,
// rounded to the nearest step; within 381 us of the exact value.
constexpr std::uint32_t frac_to_usec(std::uint32_t x)
{
    return (x >> 12) - 759u * (((x >> 10) + 32768u) >> 16);
}

// Later minus earlier in microseconds; the seconds difference wraps modulo
// 2^32 and is read as signed, so stamps span +-68 years.
double stamp_diff_us(ntp_stamp later, ntp_stamp earlier);

// A signed 16.16 fixed-point duration in seconds, as microseconds.
constexpr double scale_16_16_us(std::int32_t raw)
{
    return static_cast<double>(raw) * 15.2587890625;
}

// A Unix time in whole seconds and microseconds as an NTP stamp.
constexpr ntp_stamp stamp_from_unix(std::int64_t unix_s, std::uint32_t usec)
{
    return {static_cast<std::uint32_t>(unix_s) + ntp_epoch_offset, usec_to_frac(usec)};
}

// What setting the clock from a stamp sets: Unix seconds (the era is not
// known, so the NTP seconds are taken modulo 2^32) and whole microseconds
// as nanoseconds.
struct unix_time {
    std::uint32_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

constexpr unix_time clock_target(ntp_stamp when)
{
    return {when.seconds - ntp_epoch_offset, frac_to_usec(when.fraction) * 1000u};
}

static_assert(usec_to_frac(999999) == 4294962990u);
static_assert(frac_to_usec(4294967295u) == 999999u);
static_assert(frac_to_usec(33554432u) == 7433u);
static_assert(clock_target({3913056000u, 2147483648u}).seconds == 1704067200u);

// SPDX-License-Identifier: BSD-2-Clause
// Turning one server reply into one measurement line: decode, dump, check,
// optionally step the clock and feed the discipline, print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "boot_step.h"
#include "metrics.h"
#include "packet.h"
#include "vorlok.h"

// The request a reply may answer.
struct pending_request {
    ntp_stamp departure;     // sent_stamp: the clock read right before the send
    ntp_stamp transmit;      // its transmit field: a random nonce, or with -t the departure
    bool awaiting = false;   // sent, and no reply has answered it yet
};

// The measured values of one reply, microseconds.
struct measurement {
    double elapsed = 0;      // arrival - departure: the whole exchange
    double stall = 0;        // transmit - receive: the server's hold time
    double skew = 0;         // server clock minus ours
    double dispersion = 0;   // the server's root dispersion
    double root_delay = 0;   // the server's root delay
    std::int32_t slop = 0;   // elapsed - stall, cut toward zero, saturated
};

// Measured from departure, the request's departure time (with the checks
// off: the originate timestamp as the server echoes it).
measurement measure(const ntp_header& h, ntp_stamp departure, ntp_stamp arrival);

// The first failing sanity check's reason text, or nullptr when the reply
// passes them all. The originate timestamp must echo the transmit field of
// the request that is still awaiting its answer.
const char* failed_check(const ntp_header& h, const pending_request& req);

// The measurement line: day, second of the day, milliseconds, elapsed,
// stall, skew, dispersion, kernel frequency.
constexpr const char measurement_format[] = "%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d\n";

// Day number since 1900, second of the day, milliseconds (0 to 1000).
struct time_of_day {
    unsigned day = 0;
    unsigned second = 0;
    unsigned millis = 0;
};

constexpr time_of_day arrival_fields(ntp_stamp arrival)
{
    return {arrival.seconds / 86400u, arrival.seconds % 86400u, arrival.fraction / 4294967u};
}

// What a live run tells its user once, on standard error in the program,
// and whether it has: the first error bar below min_delay, which leaves the
// sample an empty phase interval; a kernel that refuses the sync state.
// Also where the check at start of -b stands, and what it tells: a step,
// or that the first replies disagree. And what the run reports about
// itself: the record of the run, and where its metrics file goes.
struct run_notes {
    std::FILE* err = stderr;
    bool min_delay_told = false;
    boot_check boot{};
    bool sync_refusal_told = false;
    run_record record{};
    metrics_output metrics{};
};

// The name of the frequency discipline the run feeds, for its reports.
const char* discipline_name(const probe_config& cfg);
// The largest frequency adjustment that discipline asks for either way, as
// a ratio: 250 ppm, or the kernel's 500 ppm for the adaptive one.
double discipline_limit_ratio(const probe_config& cfg);

// One whole evaluation; true (ACCEPTED, slop set) or false (DROPPED, after
// the rejection line). Reads the kernel frequency for every reply and may
// set or step the clock or write the frequency; those failures end the
// process. notes lives for the run. With -b, the replies before a step at
// start and the one it steps on are measured and printed, and not fed to
// the discipline.
[[nodiscard]] bool evaluate_reply(std::span<const std::uint8_t, header_bytes> header,
                                  ntp_stamp arrival, const pending_request& req,
                                  const probe_config& cfg, std::FILE* out, run_notes& notes,
                                  std::int32_t& slop);

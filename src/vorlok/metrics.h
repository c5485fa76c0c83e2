// SPDX-License-Identifier: BSD-2-Clause
// What a run reports about itself: the record of its requests, replies and
// decisions, kept as they happen; the metrics file made from it, in
// Prometheus's text exposition format for node_exporter's textfile
// collector; and the reading of such a file back, for vorlok --status.
// No system calls here: the file is written and read through
// state_store.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "vorlok.h"

struct decision_report;   // phaselock.h

// A moment in Unix time: whole seconds (an NTP second count taken modulo
// 2^32, as the clock is set from one) and microseconds.
struct unix_moment {
    std::uint32_t seconds = 0;
    std::uint32_t usec = 0;
};

constexpr unix_moment unix_of(ntp_stamp s)
{
    return {s.seconds - ntp_epoch_offset, frac_to_usec(s.fraction)};
}

// How an evaluated reply ended: accepted, or the check that rejected it.
constexpr std::size_t n_reply_outcomes = 9;

// The label value of each outcome, and the rejection text it stands for
// (nullptr for accepted), in the order of the checks.
struct reply_outcome_name {
    const char* label;
    const char* reason;
};
extern const std::array<reply_outcome_name, n_reply_outcomes> reply_outcomes;

// Everything the metrics file shows, kept for the whole run.
struct run_record {
    // The run.
    const char* version = "";
    const char* server = "";
    const char* discipline = "";
    double freq_limit_ratio = 250e-6;   // the largest adjustment it asks for either way
    std::int32_t interval_s = 0;
    unix_moment start;
    // Counts since the start.
    std::uint64_t requests = 0;
    std::array<std::uint64_t, n_reply_outcomes> replies{};   // by reply_outcomes
    // The last accepted reply (replied: there was one), us.
    bool replied = false;
    unix_moment last_reply;
    double offset_us = 0;         // server minus this clock
    double round_trip_us = 0;
    double error_bar_us = 0;      // round trip + root dispersion
    double root_delay_us = 0;
    double root_dispersion_us = 0;
    int stratum = 0;
    // The kernel frequency as the run last wrote it, or read it before any
    // write (freq_known: it has been read), ppm * 65536.
    bool freq_known = false;
    std::int32_t freq = 0;
    // The discipline's decisions (decided_once: there was one).
    bool decided_once = false;
    bool consistent = false;      // the last one found a band
    unix_moment last_decision;
    double band_low_us = 0;       // that band's phases at its sample
    double band_high_us = 0;
    std::uint64_t decisions = 0;
    std::uint64_t inconsistent = 0;
};

void note_request(run_record& rec);
// A rejected reply, by its rejection text (one of reply_outcomes).
void note_rejection(run_record& rec, const char* reason);
void note_reply(run_record& rec, ntp_stamp arrival, double offset_us, double round_trip_us,
                double root_delay_us, double root_dispersion_us, int stratum);
void note_freq(run_record& rec, std::int32_t freq);
// The discipline's newest call; one that only stored its sample changes nothing.
void note_decision(run_record& rec, const decision_report& rep, ntp_stamp arrival);

// The file's text for the record: HELP and TYPE lines, then the samples;
// the gauges of a reply only once there was one, those of a decision once
// there was one, and the band only while the last decision found one.
// Gives the number of bytes written into out, or 0 when out is too small.
std::size_t format_metrics(const run_record& rec, std::span<char> out);

// Where the run's metrics go, and what it has told of their failures.
struct metrics_output {
    const char* path = nullptr;   // nullptr: no metrics file
    int failing = 0;              // errno of the failure last told (-1: not a regular
                                  // file); 0 while writes succeed
};

// Writes the record to the file (atomically, mode 0644: see replace_file in
// state_store.h; a path that is a symbolic link, a folder or anything else
// but a regular file is never replaced). A failure is told once on err, at
// warning priority, until a write succeeds again, which is told too; the
// run goes on either way.
void publish_metrics(const run_record& rec, metrics_output& to, std::FILE* err);

// What vorlok --status reads back from a metrics file. Values that the file
// does not hold keep their defaults (has_* false).
struct metrics_view {
    char version[32] = "";
    char server[256] = "";
    char discipline[32] = "";
    double requests = -1;
    double accepted = -1;
    double rejected = 0;
    bool has_reply = false;
    double last_reply_s = 0;    // Unix time
    double offset_s = 0;
    double round_trip_s = 0;
    double error_bar_s = 0;
    double stratum = 0;
    bool has_decision = false;
    double consistent = 0;
    bool has_band = false;
    double band_low_s = 0;
    double band_high_s = 0;
    double decisions = 0;
    double inconsistent = 0;
};

// Reads the vorlok_ samples of a metrics file; false when the text is not
// one (no vorlok_info sample, or a vorlok_ line that does not read).
[[nodiscard]] bool read_metrics(std::string_view text, metrics_view& out);

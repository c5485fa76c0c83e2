// SPDX-License-Identifier: BSD-2-Clause
// Replay: recorded measurement lines from in, through the frequency
// discipline, with the frequency changes it asks for simulated in the
// offsets. No socket, no clock, no kernel frequency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What replay carries from line to line.
struct replay_state {
    std::uint32_t prev_time = 0;   // NTP seconds of the previous line; 0 at the start
    double fake_phase_us = 0.0;    // phase the simulated frequency has gained on the recorded one
    std::int32_t fake_freq = 0;    // the frequency the discipline would have set, ppm * 65536
    // The adaptive discipline's replay counts in milliseconds, exactly:
    std::int64_t prev_ms = 0;              // NTP milliseconds of the previous line; 0 at the start
    std::int64_t fake_kernel_phase = 0;    // fake_phase_us in ppm * 65536 * ms
    // What the recorded run's own "# adaptive" lines tell (a live run prints
    // each decision before the measurement line of its sample, and a hold
    // between two of them): the frequency it set after the previous
    // measurement line, the decision read since, and when it ended a
    // correction (0: not since the previous measurement line).
    std::int32_t recorded_after_prev = 0;
    std::int32_t recorded_decision = 0;
    bool recorded_decision_read = false;
    std::int64_t recorded_held_ms = 0;
};

// The seven fields of a measurement line, as "%d %f %f %f %lf %f %d" reads them.
struct line_fields {
    int day = 0;
    float second = 0, elapsed = 0, stall = 0;
    double skew = 0;
    float dispersion = 0;
    int freq = 0;
};

// Reads the fields exactly as that sscanf format does; false when fewer
// than seven convert.
[[nodiscard]] bool scan_measurement(const char* line, line_fields& v);

struct discipline_state;

// One line of len bytes (NUL-terminated at len): scanned, echoed to out and
// fed to the discipline ds, whose lines go to out as well. False, with
// nothing written, when it does not read as a measurement line.
[[nodiscard]] bool replay_line(replay_state& st, discipline_state& ds, const char* line,
                               std::size_t len, std::FILE* out);

// Runs to the end of in through the process's discipline; gives the exit
// status: 0 at the end of input, 2 after "Replay input error" for a line
// that is not a measurement line.
int replay_samples(std::FILE* in, std::FILE* out, std::FILE* err);
// The same through the adaptive discipline (-a before -r): lines of up to 255
// characters, and "# adaptive" lines among them read for when the recorded
// run ended its corrections.
int replay_samples_adaptive(std::FILE* in, std::FILE* out, std::FILE* err);

// SPDX-License-Identifier: BSD-2-Clause
// Where the driver meets the adaptive discipline: a measurement line turned
// into its sample (in live mode the line about to be printed, in replay the
// line read), the end of a phase correction at a request while the server
// is silent, and replay's simulation of the frequencies it asks for. No
// system calls here; the kernel is reached through kernel_clock.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "adaptive.h"
#include "evaluate.h"
#include "metrics.h"
#include "replay.h"
#include "vorlok.h"

// The settings the discipline takes from the options: -q, when given.
void start_adaptive(const probe_config& cfg);

// The arrival of a measurement line in NTP milliseconds, from its first
// two fields; v is the line as scan_measurement read it.
std::int64_t line_arrival_ms(const char* line, const line_fields& v);

// The sample a measurement line gives the discipline.
adaptive_sample sample_of_line(const char* line, const line_fields& v, bool stepped);

// Live mode: one accepted reply into the discipline, as its measurement
// line (about to be printed, so that replay reads what the run decided
// from), its lines to out, and the frequency it asks for to the kernel
// unless debugging, noted in the run's record. stepped: the clock was just
// set from this reply. The decision's report is adaptive_report().
void feed_adaptive(const char* line, bool stepped, std::FILE* out, run_record& rec);

// Live mode: how long until the correction of the phase in progress ends,
// us (0 when it is due), or -1 when none is (or in debug mode, which writes
// nothing, or with the specified discipline).
std::int64_t adaptive_pull_left_us(const probe_config& cfg);

// Live mode, once that time has come: the correction ends, and the kernel
// frequency goes back to the best estimate of the frequency alone (noted in
// the run's record).
void adaptive_end_pull(const probe_config& cfg, std::FILE* out, run_record& rec);

// Replay through the adaptive discipline: like replay_line, with the
// simulated frequency following its decisions and the end of each
// correction, in milliseconds.
[[nodiscard]] bool replay_line_adaptive(replay_state& st, adaptive_state& ad, const char* line,
                                        std::size_t len, std::FILE* out);

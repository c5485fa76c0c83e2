// SPDX-License-Identifier: BSD-2-Clause
// Inside the frequency discipline: the ring, hull and bound records and the
// stage functions that contemplate_data runs over them. Every stage works on
// state passed by reference and prints to the stream it is given, so tests
// start from zero state and read what was printed. No system calls here.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "phaselock.h"

constexpr int ring_size = 16;
constexpr int hull_capacity = ring_size + 1;   // lines 1..15 used, entry 0 never

struct sample_slot {
    std::uint32_t arrival_s;   // whole NTP seconds; used only through differences
    double skew_us;            // offset as measured
    double half_width_us;      // error bar minus min_delay at arrival; may be negative
    std::int32_t freq;         // kernel frequency in effect up to this sample (ppm * 65536)
    double low_us;             // phase bounds at the current call's frequency,
    double high_us;            //   meaningful only within the call that wrote them
};

struct ring_state {
    std::array<sample_slot, ring_size> d_ring;
    int rp;      // slot the next sample goes into; the newest while a call computes
    int valid;   // filled slots, 0..16, never lowered
};

// A line in (time, phase) space; its phase is taken at the newest sample.
struct trend_line {
    double slope_ppm;
    double phase_us;
};

struct hull_set {
    std::array<trend_line, hull_capacity> maxseg;   // lower hull of the upper bounds
    std::array<trend_line, hull_capacity> minseg;   // upper hull of the lower bounds
    int n_max;   // lines 1..n_max of this call are meaningful
    int n_min;
};

// The two cross lines of one call.
struct cross_lines {
    trend_line save_min;   // upper bound on the max hull to a later lower bound
    trend_line save_max;   // lower bound on the min hull to a later upper bound
    bool min_found;
    bool max_found;
};

struct df_bounds {
    double left;    // ppm; reset to 20.0 by every polygon walk, only ever lowered
    double right;
};

// Everything the discipline keeps between calls.
struct discipline_state {
    ring_state ring;
    hull_set hulls;
    df_bounds df;
    decision_report report;   // of the newest call
};

// Where a call prints: the outcome lines always, diagnostics when on.
struct trace {
    std::FILE* out;
    bool on;   // debug non-zero
};

// The centring term of one decision; absent when a cross line's phase lies
// beyond +-1000 us.
struct centring {
    bool present;
    double g;   // ppm
    double w;
};

struct decision {
    bool consistent;              // false: "# inconsistent", frequency kept
    int bsn;
    double f;                     // ppm, from the bounds
    centring centre;
    double delta_f;               // ppm
    std::int32_t delta_freq;      // kernel units
    std::int64_t computed_freq;   // freq - delta_freq, exact
    std::int32_t result;          // computed_freq clamped to +-250 ppm
};

enum class bound_kind { low, high };
enum class extreme { lowest, highest };

constexpr std::int32_t freq_limit = 16384000;   // 250 ppm in kernel units

// ring.cc
// The process's one discipline, the state contemplate_data works on; replay
// feeds it through contemplate with its own output stream.
discipline_state& process_discipline();
// One call against the given state: the whole of contemplate_data.
std::int32_t contemplate(discipline_state& st, const trace& tr, double min_delay_us,
                         std::uint32_t arrival_s, std::int32_t freq, double skew_us,
                         double errorbar_us);
// Writes slot rp and counts it; rp is not advanced.
void store_sample(ring_state& ring, std::uint32_t arrival_s, std::int32_t freq,
                  double skew_us, double half_width_us);
// Re-expresses every slot's offset at freq and writes its phase bounds.
void correct_phases(ring_state& ring, std::int32_t freq, const trace& tr);

// hulls.cc
// From slot start, the line of extreme slope to a later slot's bound, up to
// newest; gives the slot it ends at (0, output untouched, when start is newest).
int search(const ring_state& ring, int newest, int start, bound_kind candidate,
           bound_kind from, extreme ext, trend_line& out);
// Both hulls and both cross lines; false when a cross line is missing.
bool build_hulls(const ring_state& ring, hull_set& hulls, cross_lines& cross, const trace& tr);

// polygon.cc
double find_shift(double a, double b, const trace& tr);
void polygon_point(df_bounds& df, const trend_line& line, const trace& tr);
double find_df(const df_bounds& df, int& bsn, const trace& tr);
double nearest_to_zero(double p, double q);   // the point of [p, q] nearest 0
centring find_df_center(const trend_line& save_min, const trend_line& save_max, double f,
                        const trace& tr);
std::int32_t to_delta_freq(double delta_f);
std::int32_t clamp_freq(std::int64_t computed_freq);
// The polygon walk and the step; prints the "# box" line when consistent.
decision decide(const hull_set& hulls, const cross_lines& cross, df_bounds& df,
                std::int32_t freq, const trace& tr);

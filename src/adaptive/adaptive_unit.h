// SPDX-License-Identifier: BSD-2-Clause
// Inside the adaptive discipline: the sample ring, the polygon of lines a
// window of samples allows, and the stages adaptive_decide runs. Tests and
// the benchmark build their own adaptive_state from here, so that each
// starts from zero. No system calls here.
#pragma once

#include <array>
#include <cstdint>

#include "adaptive.h"
#include "phaselock.h"   // decision_report, kept in the state

constexpr int adaptive_capacity = 64;   // samples kept, and the longest window
constexpr int delay_history = 256;      // round trips kept for the path's shortest
constexpr int recent_delays = 16;       //   of which the newest tell a longer path
constexpr int order_kept = 8;           // the shortest few of them, kept in order

// Kernel frequency units per ppm, and the kernel's range.
constexpr double units_per_ppm = 65536.0;
constexpr std::int32_t adaptive_freq_limit = 32768000;   // adaptive_limit_ppm

// The frequencies a window may find, ppm: the kernel's range and more, so
// that a clock beyond it is still measured (and steered to the limit).
constexpr double slope_bound_ppm = 1000.0;

struct adaptive_slot {
    std::int64_t arrival_ms;
    std::int64_t kernel_phase;   // the phase the kernel frequency added up to here,
                                 //   ppm * 65536 * ms, from an arbitrary origin
    double skew_us;
    double beyond_us;            // what kernel_phase misses, us: it counts the local clock's
                                 //   milliseconds, which the frequency itself makes longer
    double free_us;              // skew_us plus kernel_phase and beyond_us in us: the
                                 //   free-running phase
    double delay_us;
    std::uint64_t seq;           // 1 for the first sample of the run, one more for each
    bool aside;                  // an outlier: never again in a window
};

// A point of the (phase, frequency) plane: a is the phase of a line at the
// newest sample, us, measured from that sample's free-running phase; b is
// its slope, ppm: the frequency the clock needs.
struct line_point {
    double a;
    double b;
};

// A convex polygon; each clip by a half-plane adds at most one vertex.
constexpr int polygon_capacity = 2 * adaptive_capacity + 8;

struct polygon {
    std::array<line_point, polygon_capacity> v;
    std::array<std::uint64_t, polygon_capacity> tag;   // of the edge from v[i] to v[i + 1]
    int n;
    // What the clips of a window's strips, one sample after another, know
    // of it without looking at every vertex: its range of slopes, and a
    // range that holds its phases a + b * dt along the last strip's dt.
    double b_low;
    double b_high;
    double along_dt;
    double along_low;
    double along_high;
};

// One sample's constraint on the lines: a + b * dt_s within [lo_us, hi_us].
struct strip {
    double dt_s;    // the sample's time less the newest's, s (not above 0)
    double lo_us;   // its free-running phase less the newest's, less its bar
    double hi_us;   //   and plus it
    std::uint64_t seq = 0;   // the sample's, which marks the edges it makes
};

// The edges of a polygon carry the seq of the sample whose strip they lie
// on; these two mark the slope bound's edges and the prior band's.
constexpr std::uint64_t bound_tag = 0;
constexpr std::uint64_t prior_tag = ~std::uint64_t{0};

// A frequency band believed before the samples: kept while they agree.
struct prior_band {
    bool on;
    double lo_ppm;
    double hi_ppm;
    std::int64_t since_ms;   // when it was set: it widens with age
};

// The window lengths tried at every decision: each one's line predicts the
// next sample, and the one that has predicted best lately is used.
constexpr int n_candidates = 4;
constexpr std::array<int, n_candidates> candidate_lengths{4, 8, 16, adaptive_capacity};
constexpr int longest_candidate = 16;   // the longest but the whole window

struct window_candidate {
    double a;       // its line at the sample it was fitted at (line_point's coordinates)
    double b;
    double score;   // mean squared miss of its predictions, each weighted by 1 / bar^2
};

struct path_estimate {
    double min_delay_us;   // the shortest round trip of the samples kept (or -q)
    double floor_us;       // added to every bar: how far that minimum may lie above the path's
};

// What one decision found, before it is printed.
struct adaptive_fit {
    int window;            // samples the lines pass through
    std::int64_t span_s;   // from the oldest of them to the newest, whole seconds
    bool aside;            // the newest was set aside: the fit is of the ones before it
    double phase_us;       // the clock's offset at the newest sample (server minus local)
    double phase_lo_us;
    double phase_hi_us;
    double freq_ppm;       // the frequency the clock needs
    double freq_lo_ppm;
    double freq_hi_ppm;
    double noise_us;       // RMS measurement noise of the window's samples
};

struct adaptive_state {
    adaptive_settings settings;
    std::array<adaptive_slot, adaptive_capacity> ring;
    int newest;            // slot of the newest sample
    int count;             // samples kept, 0..capacity
    std::uint64_t seq;     // of the newest sample
    std::uint64_t first_seq;   // the oldest sample a window may reach (after a restart)
    std::uint64_t suspect_seq; // the newest was set aside last time, awaiting the next; 0: none
    int last_window;       // the window of the previous decision
    prior_band prior;
    bool have_freq;        // a frequency has been decided
    double freq_ppm;       // the best estimate of the frequency the clock needs
    double freq_half_ppm;  //   and half its band
    std::int32_t returned; // what the newest decision (or hold) gave, kernel units
    bool pulling;          // a correction of the phase is in progress
    std::int64_t pull_end_ms;   //   and ends here
    std::int64_t held_at_ms;    // a correction ended here, after the newest sample; 0: none
    std::int32_t held_from;     //   the frequency in effect until then
    // The last decision's whole window, before any prior narrowed it, kept
    // for the next sample: when the sample it loses bounds nothing, the
    // next window is this one moved to the new sample and clipped by it.
    polygon kept;
    bool kept_valid;
    std::uint64_t kept_seq;        // the newest sample it was made at
    std::uint64_t kept_first_seq;  //   and the start of the window then
    path_estimate kept_path;       // the bars it was made with
    std::uint64_t dropped_seq;     // the sample the newest one overwrote in the ring; 0: none
    std::array<window_candidate, n_candidates> candidates;
    std::uint64_t candidates_seq;   // the sample their lines are fitted at; 0: none
    std::array<double, delay_history> delays;   // round trips, us, newest at delays_newest
    int delays_newest;
    int delays_count;
    std::array<double, order_kept> shortest;    // the shortest of delays, in order
    int shortest_count;
    decision_report report;
};

// Free-running phase of slot i relative to slot j, us: its offset plus the
// phase the kernel frequency had added by then.
double relative_phase_us(const adaptive_slot& i, const adaptive_slot& j);

// window.cc
// The polygon of a first strip within +-slope_bound_ppm.
void start_polygon(polygon& p, const strip& s);
// Where a clip left the polygon: nothing was left (p unchanged), in p, or
// in spare (p is then scratch). Each clip works between the two buffers, so
// that no polygon is copied.
enum class clip_result { empty, in_place, in_spare };
// The part of p within the strip, looking at every vertex.
clip_result clip_strip_exact(polygon& p, polygon& spare, const strip& s);

// The part of p within the strip. From the range along the last strip's dt
// to this one's, a + b * dt moves by b * (dt - along_dt), so the slopes'
// range bounds it: a strip that holds that bound cuts nothing, and no
// vertex is looked at. (Inline: most strips of a window end here.)
inline clip_result clip_strip(polygon& p, polygon& spare, const strip& s)
{
    const double step = s.dt_s - p.along_dt;
    const double move_low = p.b_low * step;
    const double move_high = p.b_high * step;
    const double low = p.along_low + (move_low < move_high ? move_low : move_high);
    const double high = p.along_high + (move_low < move_high ? move_high : move_low);
    if (low >= s.lo_us && high <= s.hi_us) {
        p.along_dt = s.dt_s;
        p.along_low = low;
        p.along_high = high;
        return clip_result::in_place;
    }
    return clip_strip_exact(p, spare, s);
}
// The part of p with a slope in [lo, hi].
clip_result clip_slope(polygon& p, polygon& spare, double lo_ppm, double hi_ppm);
void copy_polygon(const polygon& from, polygon& to);
// Whether an edge of p lies on the strip of the sample seq: only then does
// that sample bound the polygon (a sample that makes no edge can go, and
// the polygon stays what it is).
bool bound_by(const polygon& p, std::uint64_t seq);
// p as seen from a newer sample: a line's phase at it is its phase at the
// old newest plus its slope times dt_s later, less the newer sample's
// free-running phase above the old one's, dz_us.
void move_polygon(polygon& p, double dt_s, double dz_us);
// The centroid (the mean of every line the polygon holds), and its extent.
line_point polygon_centroid(const polygon& p);
// The same, and its extent (as polygon_extent gives it) in the same pass.
line_point polygon_centroid(const polygon& p, line_point& low, line_point& high);
void polygon_extent(const polygon& p, line_point& low, line_point& high);

// adaptive.cc
path_estimate estimate_path(const adaptive_state& st);
double error_bar_us(const path_estimate& path, double delay_us);

// SPDX-License-Identifier: BSD-2-Clause
// The adaptive discipline's entry: each sample into the ring, its error bar
// from the learnt path, the longest window of newest samples that one line
// explains, the frequency and phase that window gives, the pull on the
// phase, and the line that tells the decision. The process's state lives
// here; no system calls, nothing allocated.
#include <algorithm>
#include <array>
#include <cmath>

#include "adaptive_unit.h"
#include "fixed_format.h"

namespace {

adaptive_state state;   // zero at start: no samples, no frequency decided

// The bar of every sample is widened by this much for what the samples
// cannot show: the rounding of the printed offset and round trip (0.05 us
// each), and a time stamp's millisecond against the frequency error.
constexpr double bar_floor_us = 1.0;

// Longer gaps than this restart the window: a clock that has been off for
// weeks has nothing to say about its frequency now. (It also keeps the
// kernel phase's products within 64 bits.)
constexpr std::int64_t longest_gap_ms = std::int64_t{1} << 30;   // 12.4 days

// A prior band is believed to widen by this much per second of its age,
// ppm / s: a frequency wanders.
constexpr double prior_widening_ppm_per_s = 1e-6;
constexpr double prior_half_ppm = 0.01;    // what a kernel frequency at start is believed to
constexpr int prior_window = 16;           // a window this long stands on its own

// A window may pass over one sample in this many that its line misses.
constexpr int skip_every = 8;

// The weight of the newest miss in a candidate's running mean.
constexpr double candidate_memory = 1.0 / 32.0;
// A shorter window is taken only when it has predicted this much better.
constexpr double candidate_margin = 0.8;

// The newest sample is set aside when it breaks a window at least this long
// down to two samples.
constexpr int established_window = 4;

// A frequency band wider than twice this, ppm, that holds the kernel's
// frequency leaves it as it is.
constexpr double wide_band_ppm = 10.0;

// The phase is pulled in over a time of this many sample intervals...
constexpr double pull_intervals_min = 0.5;
constexpr double pull_intervals_max = 8.0;

constexpr double sample_bound_us = 1e15;

// sqrt(k + 1) - 1 for the k-th round trip above the shortest (0-based).
constexpr std::array<double, order_kept> spacing_factor{
    0.0, 0.41421356237309515, 0.7320508075688772, 1.0,
    1.2360679774997898, 1.4494897427831779, 1.6457513110645907, 1.8284271247461903};

constexpr std::int64_t kernel_phase_rebase = std::int64_t{1} << 60;

constexpr int slot_before(int slot)
{
    return slot == 0 ? adaptive_capacity - 1 : slot - 1;
}

const adaptive_slot& slot_at(const adaptive_state& st, int back)
{
    int i = st.newest - back;
    if (i < 0)
        i += adaptive_capacity;
    return st.ring[static_cast<std::size_t>(i)];
}

// A frequency in ppm to kernel units: the nearest unit, within +-500 ppm.
constexpr std::int32_t to_kernel_units(double ppm)
{
    if (!(ppm == ppm))
        return 0;
    if (ppm >= adaptive_limit_ppm)
        return adaptive_freq_limit;
    if (ppm <= -adaptive_limit_ppm)
        return -adaptive_freq_limit;
    const double u = ppm * units_per_ppm;
    return static_cast<std::int32_t>(u < 0.0 ? u - 0.5 : u + 0.5);   // half away from zero
}

static_assert(to_kernel_units(1.0) == 65536);
static_assert(to_kernel_units(-1.0) == -65536);
static_assert(to_kernel_units(0.5 / 65536.0) == 1);
static_assert(to_kernel_units(-0.5 / 65536.0) == -1);
static_assert(to_kernel_units(600.0) == adaptive_freq_limit);
static_assert(to_kernel_units(-1e300) == -adaptive_freq_limit);

// The phase the kernel frequency added over the gap from prev to s, in
// ppm * 65536 * ms. The frequency recorded with a sample is the one in effect
// over the interval ending at it, unless the discipline ended a correction
// inside that interval: then the first part ran at what was in effect before.
std::int64_t kernel_phase_gain(const adaptive_state& st, const adaptive_slot& prev,
                               const adaptive_sample& s)
{
    const std::int64_t gap = s.arrival_ms - prev.arrival_ms;
    const bool split = st.held_at_ms > prev.arrival_ms && st.held_at_ms <= s.arrival_ms;
    if (!split)
        return std::int64_t{s.freq} * gap;
    return std::int64_t{st.held_from} * (st.held_at_ms - prev.arrival_ms) +
           std::int64_t{s.freq} * (s.arrival_ms - st.held_at_ms);
}

// Milliseconds to seconds.
double seconds(std::int64_t ms)
{
    return static_cast<double>(ms) * 0.001;
}

// The offset plus the phase the kernel frequency had added, us.
double free_phase_us(double skew_us, std::int64_t kernel_phase, double beyond_us)
{
    return skew_us + static_cast<double>(kernel_phase) / (units_per_ppm * 1000.0) + beyond_us;
}

// A kernel frequency f adds f times the true seconds to the phase; the
// kernel phase counts the local clock's, which differ from true seconds by
// the offset gained in them: that part, f times the offset gained, us. Over
// a gap split by the end of a correction, the offset gained in its first
// part is what the frequency then in effect, against the one the clock
// needs, made of it; the rest is the second's.
double beyond_gain_us(const adaptive_state& st, const adaptive_slot& prev,
                      const adaptive_sample& s)
{
    const double gained_us = s.skew_us - prev.skew_us;   // server minus local, on the true clock
    const bool split = st.held_at_ms > prev.arrival_ms && st.held_at_ms <= s.arrival_ms;
    const double f = static_cast<double>(s.freq) / units_per_ppm;
    if (!split)
        return f * 1e-6 * gained_us;
    const double before = static_cast<double>(st.held_from) / units_per_ppm;
    const double needed = st.have_freq ? st.freq_ppm : f;
    const double first_us = -(before - needed) * seconds(st.held_at_ms - prev.arrival_ms);
    return before * 1e-6 * first_us + f * 1e-6 * (gained_us - first_us);
}

// The time from sample j to sample i on the server's clock, s: the local
// clock's less the offset gained between them. (Once the phase has been
// pulled in by half a second, the local clock's seconds between a sample
// before and one after are half a second too many, which at a frequency
// error of 20 ppm would put a line 10 us off.)
double server_seconds(const adaptive_slot& i, const adaptive_slot& j)
{
    return seconds(i.arrival_ms - j.arrival_ms) + (i.skew_us - j.skew_us) * 1e-6;
}

// Puts d among the few shortest, in order, if it is one of them.
void insert_shortest(std::array<double, order_kept>& low, int& n, double d)
{
    if (n == order_kept && !(d < low[order_kept - 1]))
        return;
    int j = n < order_kept ? n++ : order_kept - 1;
    for (; j > 0 && d < low[static_cast<std::size_t>(j - 1)]; --j)
        low[static_cast<std::size_t>(j)] = low[static_cast<std::size_t>(j - 1)];
    low[static_cast<std::size_t>(j)] = d;
}

// The round trip into the history, and the shortest few of the history
// kept up to date: looked for afresh only when the one overwritten may have
// been among them.
void keep_delay(adaptive_state& st, double d)
{
    const bool full = st.delays_count == delay_history;
    st.delays_newest = st.delays_count == 0 ? 0 : (st.delays_newest + 1) % delay_history;
    const double dropped = st.delays[static_cast<std::size_t>(st.delays_newest)];
    st.delays[static_cast<std::size_t>(st.delays_newest)] = d;
    st.delays_count = std::min(st.delays_count + 1, delay_history);
    const bool lost_one = full && st.shortest_count > 0 &&
                          !(dropped > st.shortest[static_cast<std::size_t>(st.shortest_count - 1)]);
    if (!lost_one) {
        insert_shortest(st.shortest, st.shortest_count, d);
        return;
    }
    st.shortest_count = 0;
    for (int k = 0; k < st.delays_count; ++k)
        insert_shortest(st.shortest, st.shortest_count, st.delays[static_cast<std::size_t>(k)]);
}

// Stores the sample; false when it cannot continue the samples before it (the
// first, one not later than the one before, or one after a very long gap):
// the window then starts at it.
bool store(adaptive_state& st, const adaptive_sample& s)
{
    std::int64_t phase = 0;
    double beyond = 0.0;
    bool continues = false;
    if (st.count > 0) {
        const adaptive_slot& prev = slot_at(st, 0);
        const std::int64_t gap = s.arrival_ms - prev.arrival_ms;
        continues = gap > 0 && gap <= longest_gap_ms;
        phase = prev.kernel_phase + (continues ? kernel_phase_gain(st, prev, s) : 0);
        beyond = prev.beyond_us + (continues ? beyond_gain_us(st, prev, s) : 0.0);
    }
    // A kernel phase this far out (2^60 ppm * 65536 * ms: 500 ppm for a year
    // and more, or frequencies the kernel never takes) starts afresh: the
    // window starts again at this sample, and only differences count.
    if (phase > kernel_phase_rebase || phase < -kernel_phase_rebase || !(std::fabs(beyond) < 1e12)) {
        for (adaptive_slot& slot : st.ring) {
            slot.kernel_phase = 0;
            slot.beyond_us = 0.0;
            slot.free_us = slot.skew_us;
        }
        phase = 0;
        beyond = 0.0;
        continues = false;
    }
    st.newest = st.count == 0 ? 0 : (st.newest + 1) % adaptive_capacity;
    st.dropped_seq = st.count == adaptive_capacity ? st.ring[static_cast<std::size_t>(st.newest)].seq : 0;
    st.count = std::min(st.count + 1, adaptive_capacity);
    ++st.seq;
    st.ring[static_cast<std::size_t>(st.newest)] = {s.arrival_ms, phase, s.skew_us, beyond,
                                                    free_phase_us(s.skew_us, phase, beyond),
                                                    s.delay_us, st.seq, false};
    keep_delay(st, s.delay_us);
    st.held_at_ms = 0;
    return continues;
}

// What a window of samples gave, and its polygon.
struct window_run {
    int length = 0;
    int skipped = 0;           // samples passed over inside the window
    std::uint64_t left_out = 0;    // the sample set aside for it, or 0
    bool reached_end = false;      // it took every sample it could, passing over none
    std::array<line_point, n_candidates> lines{};   // centroids at the candidate lengths
    std::int64_t oldest_ms = 0;
    double bar_sq_sum = 0.0;   // us^2
    double newest_bar_us = 0.0;
    // The centroid and extent of the polygon it leaves, when taken.
    bool measured = false;
    line_point centre{};
    line_point low{};
    line_point high{};
    bool in_kept = false;   // the polygon is the state's kept one too, as it is
};

// A sample a window may hold: its strip (as in strip, whose seq has a
// default that would have every member of an array set at its start) and
// bar.
struct member {
    double dt_s;
    double lo_us;
    double hi_us;
    std::uint64_t seq;
    double bar_us;
    std::int64_t arrival_ms;
};

strip band_of(const member& x)
{
    return {x.dt_s, x.lo_us, x.hi_us, x.seq};
}

// The samples a window may hold, newest first: back to the start of the
// window (a restart), without the ones set aside or the one left out.
int gather(const adaptive_state& st, const path_estimate& path, std::uint64_t skip,
           std::array<member, adaptive_capacity>& m, int most)
{
    int n = 0;
    const adaptive_slot& newest = slot_at(st, 0);
    int i = st.newest;
    for (int back = 0; back < st.count && n < most; ++back, i = slot_before(i)) {
        const adaptive_slot& s = st.ring[static_cast<std::size_t>(i)];
        if (s.seq < st.first_seq)
            break;
        if (s.aside || s.seq == skip)
            continue;
        const double bar = error_bar_us(path, s.delay_us);
        const double z = s.free_us - newest.free_us;
        member& x = m[static_cast<std::size_t>(n++)];
        x.dt_s = server_seconds(s, newest);
        x.lo_us = z - bar;
        x.hi_us = z + bar;
        x.seq = s.seq;
        x.bar_us = bar;
        x.arrival_ms = s.arrival_ms;
    }
    return n;
}

// From the newest sample back, each sample's strip clips the polygon until
// one would leave nothing: the window is the samples before that one. The
// slot with seq skip is passed over; coordinates are those of the newest
// sample whether or not it is in the window. The polygon is left in p,
// unless only the lines are wanted (p is then scratch).
window_run grow_window(const adaptive_state& st, const path_estimate& path, std::uint64_t skip,
                       polygon& p, int longest = adaptive_capacity, bool keep_polygon = true)
{
    window_run w;
    w.left_out = skip;
    std::array<member, adaptive_capacity> m;
    const int most = std::min(adaptive_capacity, longest + longest / skip_every + 1);
    const int count = gather(st, path, skip, m, most);
    if (count == 0 || longest < 1)
        return w;
    polygon spare;
    polygon* cur = &p;       // the two buffers the clips work between
    polygon* other = &spare;
    start_polygon(*cur, band_of(m[0]));
    w.newest_bar_us = m[0].bar_us;
    int taken = 1;           // w.length, kept in a register
    int next_candidate = 0;  // the next candidate length the window reaches
    int next_length = candidate_lengths[0];
    bool skipped_last = false;
    int oldest = 0;
    bool broke = false;
    double bar_sq_sum = m[0].bar_us * m[0].bar_us;
    int k = 1;
    for (; k < count && taken < longest; ++k) {
        if (taken == next_length && next_candidate < n_candidates - 1) {
            w.lines[static_cast<std::size_t>(next_candidate++)] = polygon_centroid(*cur);
            next_length = candidate_lengths[static_cast<std::size_t>(next_candidate)];
        }
        const member& x = m[static_cast<std::size_t>(k)];
        const clip_result r = clip_strip(*cur, *other, band_of(x));
        if (r == clip_result::in_spare)
            std::swap(cur, other);
        if (r == clip_result::empty) {
            // A sample alone against the others is passed over, once in a
            // while; a second one in a row ends the window at the first.
            const bool may_skip = !skipped_last && (w.skipped + 1) * skip_every <= taken;
            if (!may_skip) {
                broke = true;
                break;
            }
            skipped_last = true;
            ++w.skipped;
            continue;
        }
        skipped_last = false;
        ++taken;
        oldest = k;
        bar_sq_sum += x.bar_us * x.bar_us;
    }
    // The window's own length may be a candidate's: its centroid is then
    // the whole window's too (the polygon is the one copied to p).
    bool whole_taken = false;
    if (taken == next_length && next_candidate < n_candidates - 1) {
        w.centre = polygon_centroid(*cur, w.low, w.high);
        w.lines[static_cast<std::size_t>(next_candidate++)] = w.centre;
        whole_taken = true;
    }
    w.reached_end = !broke && k == count && w.skipped == 0;
    w.length = taken;
    w.oldest_ms = m[static_cast<std::size_t>(oldest)].arrival_ms;
    w.bar_sq_sum = bar_sq_sum;
    if (keep_polygon && cur != &p)
        copy_polygon(*cur, p);
    // Candidates longer than the window are the window itself.
    if (!whole_taken)
        w.centre = polygon_centroid(*cur, w.low, w.high);
    w.measured = true;
    const line_point whole = w.centre;
    for (int c = next_candidate; c < n_candidates; ++c)
        w.lines[static_cast<std::size_t>(c)] = whole;
    w.lines[n_candidates - 1] = whole;
    return w;
}

// The shortest gap between neighbouring samples among the newest few of the
// window: the interval the samples come at, which losses only lengthen.
double sample_interval_s(const adaptive_state& st, int window)
{
    std::int64_t shortest = 0;
    const int pairs = std::min({st.count - 1, window - 1, 8});
    for (int back = 0; back < pairs; ++back) {
        const adaptive_slot& later = slot_at(st, back);
        const adaptive_slot& earlier = slot_at(st, back + 1);
        if (earlier.seq < st.first_seq)
            break;
        const std::int64_t gap = later.arrival_ms - earlier.arrival_ms;
        if (gap > 0 && (shortest == 0 || gap < shortest))
            shortest = gap;
    }
    return static_cast<double>(shortest) / 1000.0;
}

void set_prior(adaptive_state& st, double centre_ppm, double half_ppm, std::int64_t at_ms)
{
    st.prior = {true, centre_ppm - half_ppm, centre_ppm + half_ppm, at_ms};
}

// The window starts again at slot seq: the frequency found so far is kept
// as a prior band.
void restart_at(adaptive_state& st, std::uint64_t seq, std::int64_t at_ms)
{
    st.first_seq = seq;
    if (st.have_freq)
        set_prior(st, st.freq_ppm, std::max(st.freq_half_ppm, prior_half_ppm), at_ms);
}

// Narrows the polygon to the prior band while the two agree; whether it
// changed the polygon.
bool apply_prior(adaptive_state& st, polygon& p, int window, std::int64_t now_ms)
{
    if (!st.prior.on)
        return false;
    if (window >= prior_window) {
        st.prior.on = false;
        return false;
    }
    polygon spare;
    const double widen =
        prior_widening_ppm_per_s * static_cast<double>(now_ms - st.prior.since_ms) / 1000.0;
    const clip_result r = clip_slope(p, spare, st.prior.lo_ppm - widen, st.prior.hi_ppm + widen);
    if (r == clip_result::empty)
        st.prior.on = false;
    else if (r == clip_result::in_spare)
        copy_polygon(spare, p);
    return r == clip_result::in_spare;
}

// The whole window of a plain sample that took every sample it could is
// kept for the next one (it may lie there already).
void keep_window(adaptive_state& st, const path_estimate& path, const window_run& w,
                 const polygon& p, bool plain)
{
    st.kept_valid = plain && w.reached_end;
    if (!st.kept_valid)
        return;
    if (!w.in_kept)
        copy_polygon(p, st.kept);
    st.kept_seq = st.seq;
    st.kept_first_seq = st.first_seq;
    st.kept_path = path;
}

// The centroid and extent of p: the window's own when p is still the
// polygon it measured.
line_point centre_of(const window_run& w, const polygon& p, bool unchanged, line_point& low,
                     line_point& high)
{
    if (w.measured && unchanged) {
        low = w.low;
        high = w.high;
        return w.centre;
    }
    return polygon_centroid(p, low, high);
}

bool same_path(const path_estimate& a, const path_estimate& b)
{
    return a.min_delay_us == b.min_delay_us && a.floor_us == b.floor_us;
}

// The window of the last decision, moved to the newest sample and clipped by
// its strip, when that is what growing it again would give: the same bars,
// the same start, a window that took every sample it could and passed over
// none, and the sample the ring lost (if it was in it) bounding nothing.
// Its lines at the shorter candidate lengths are not filled in. The kept
// polygon is moved where it is; when the newest strip cuts nothing it is
// the window's still (in_kept), otherwise it is left behind.
bool reuse_window(adaptive_state& st, const path_estimate& path, polygon& p, window_run& w)
{
    if (!st.kept_valid || st.count < 2 || st.kept_seq + 1 != st.seq ||
        st.kept_first_seq != st.first_seq || !same_path(st.kept_path, path))
        return false;
    if (st.dropped_seq != 0 && bound_by(st.kept, st.dropped_seq))
        return false;
    const adaptive_slot& newest = slot_at(st, 0);
    const adaptive_slot& prev = slot_at(st, 1);
    move_polygon(st.kept, server_seconds(newest, prev), newest.free_us - prev.free_us);
    const double bar = error_bar_us(path, newest.delay_us);
    const clip_result r = clip_strip(st.kept, p, strip{0.0, -bar, bar, newest.seq});
    if (r == clip_result::empty)
        return false;
    w = window_run{};
    if (r == clip_result::in_place) {
        copy_polygon(st.kept, p);
        w.in_kept = true;
    }
    w.newest_bar_us = bar;
    w.reached_end = true;
    int i = st.newest;
    for (int back = 0; back < st.count; ++back, i = slot_before(i)) {
        const adaptive_slot& s = st.ring[static_cast<std::size_t>(i)];
        if (s.seq < st.first_seq)
            break;
        if (s.aside)
            continue;
        const double b = error_bar_us(path, s.delay_us);
        ++w.length;
        w.oldest_ms = s.arrival_ms;
        w.bar_sq_sum += b * b;
    }
    w.centre = polygon_centroid(p, w.low, w.high);
    w.measured = true;
    w.lines[n_candidates - 1] = w.centre;
    return true;
}

// The whole window of a sample like any other: the last one's carried on,
// with its shorter candidates grown afresh, or the whole grown afresh.
window_run whole_window(adaptive_state& st, const path_estimate& path, polygon& p)
{
    window_run w;
    if (!reuse_window(st, path, p, w))
        return grow_window(st, path, 0, p);
    polygon head;
    const window_run shorter = grow_window(st, path, 0, head, longest_candidate, false);
    for (int k = 0; k < n_candidates - 1; ++k)
        w.lines[static_cast<std::size_t>(k)] = shorter.lines[static_cast<std::size_t>(k)];
    return w;
}

// The window of this sample, after the newest is judged: an outlier left
// out, a step started from, or a sample like any other.
window_run choose_window(adaptive_state& st, const path_estimate& path, polygon& p, bool& aside,
                         bool& plain)
{
    aside = false;
    plain = false;
    if (st.suspect_seq != 0) {
        const std::uint64_t suspect = st.suspect_seq;
        st.suspect_seq = 0;
        const window_run without = grow_window(st, path, suspect, p);
        if (without.length > 2) {
            // The newest agrees with the samples before the one set aside:
            // that one was an outlier.
            for (adaptive_slot& s : st.ring)
                if (s.seq == suspect)
                    s.aside = true;
            return without;
        }
        // The newest agrees with the one set aside, not with those before:
        // the phase stepped there.
        restart_at(st, suspect, slot_at(st, 0).arrival_ms);
        return grow_window(st, path, 0, p);
    }
    const window_run all = whole_window(st, path, p);
    const bool restarted = st.first_seq == st.seq;   // nothing before the newest to judge it by
    if (!restarted && st.last_window >= established_window && all.length <= 2) {
        st.suspect_seq = st.seq;
        aside = true;
        return grow_window(st, path, st.seq, p);
    }
    plain = true;
    return all;
}

// How well each candidate's line, fitted at the sample before, predicted the
// newest one: its miss, weighted by how closely that sample measures (a
// sample with a tight bar says most), into a running mean.
void score_candidates(adaptive_state& st, const path_estimate& path)
{
    const adaptive_slot& newest = slot_at(st, 0);
    const adaptive_slot* fitted = nullptr;
    if (st.count >= 2 && slot_at(st, 1).seq == st.candidates_seq && st.candidates_seq >= st.first_seq)
        fitted = &slot_at(st, 1);
    if (fitted == nullptr) {
        st.candidates = {};
        return;
    }
    const double bar = error_bar_us(path, newest.delay_us);
    const double weight = 1.0 / (bar * bar);
    const double z = relative_phase_us(newest, *fitted);
    const double dt = server_seconds(newest, *fitted);
    for (window_candidate& c : st.candidates) {
        const double miss = z - (c.a + c.b * dt);
        c.score += candidate_memory * (weight * miss * miss - c.score);
    }
}

// The candidate that has predicted best (the longer one of equals); its
// window, cut to that length when the one found is longer.
window_run best_candidate(const adaptive_state& st, const path_estimate& path, window_run w,
                          polygon& p)
{
    int best = n_candidates - 1;
    for (int k = n_candidates - 2; k >= 0; --k)
        if (st.candidates[static_cast<std::size_t>(k)].score <
            candidate_margin * st.candidates[static_cast<std::size_t>(best)].score)
            best = k;
    const int length = candidate_lengths[static_cast<std::size_t>(best)];
    if (length >= w.length)
        return w;
    window_run cut = grow_window(st, path, w.left_out, p, length);
    cut.lines = w.lines;
    return cut;
}

void keep_candidates(adaptive_state& st, const window_run& w)
{
    for (int k = 0; k < n_candidates; ++k) {
        window_candidate& c = st.candidates[static_cast<std::size_t>(k)];
        c.a = w.lines[static_cast<std::size_t>(k)].a;
        c.b = w.lines[static_cast<std::size_t>(k)].b;
    }
    st.candidates_seq = st.seq;
}

// A value that prints as zero at the given precision prints without a
// sign: "0.0", never "-0.0" for a phase a hair below zero.
double unsigned_zero(double v, int precision)
{
    const double half_unit = precision == 1 ? 0.05 : 0.00005;   // the doubles nearest
    return std::fabs(v) < half_unit ? 0.0 : v;
}

// The decision line, assembled with the exact fixed-point formatter and
// written at once; a value that formatter leaves to printf (beyond 2^49)
// takes printf for the whole line.
void print_fit(std::FILE* out, const char* what, const adaptive_fit& given, double pull_given,
               std::int32_t computed)
{
    adaptive_fit f = given;
    for (double* v : {&f.phase_us, &f.phase_lo_us, &f.phase_hi_us})
        *v = unsigned_zero(*v, 1);
    for (double* v : {&f.freq_ppm, &f.freq_lo_ppm, &f.freq_hi_ppm})
        *v = unsigned_zero(*v, 4);
    const double pull_ppm = unsigned_zero(pull_given, 4);
    char line[256];
    std::size_t len = put_text(line, "# adaptive ");
    len += put_text(line + len, what);
    len += put_text(line + len, " window ");
    len += put_int64(line + len, f.window);
    len += put_text(line + len, " span ");
    len += put_int64(line + len, f.span_s);
    // Each number after its literal text (whose length the compiler knows);
    // 0 for a value put_fixed leaves to printf.
    const auto put = [&line, &len](const char* before, double v, int precision) {
        if (len == 0)
            return;
        len += put_text(line + len, before);
        const std::size_t n = put_fixed(line + len, v, precision);
        len = n == 0 ? 0 : len + n;
    };
    put(" phase ", f.phase_us, 1);
    put(" [", f.phase_lo_us, 1);
    put(" ", f.phase_hi_us, 1);
    put("] freq ", f.freq_ppm, 4);
    put(" [", f.freq_lo_ppm, 4);
    put(" ", f.freq_hi_ppm, 4);
    put("] pull ", pull_ppm, 4);
    if (len == 0) {
        std::fprintf(out,
                     "# adaptive %s window %d span %lld phase %.1f [%.1f %.1f] freq %.4f "
                     "[%.4f %.4f] pull %.4f computed_freq %d\n",
                     what, f.window, static_cast<long long>(f.span_s), f.phase_us, f.phase_lo_us,
                     f.phase_hi_us, f.freq_ppm, f.freq_lo_ppm, f.freq_hi_ppm, pull_ppm, computed);
        return;
    }
    len += put_text(line + len, " computed_freq ");
    len += put_int64(line + len, computed);
    line[len++] = '\n';
    (void)std::fwrite(line, 1, len, out);
}

void fill_report(adaptive_state& st, const adaptive_fit& f, std::int32_t freq,
                 std::int32_t result)
{
    decision_report& r = st.report;
    const double in_effect = static_cast<double>(freq) / units_per_ppm;
    r.outcome = f.window >= 2 ? decision_outcome::decided : decision_outcome::none;
    r.arrival_s = static_cast<std::uint32_t>(slot_at(st, 0).arrival_ms / 1000);
    r.phase_low_us = f.phase_lo_us;
    r.phase_high_us = f.phase_hi_us;
    // The frequency error of the kernel frequency in effect: the rate at
    // which the offset grows, as the specified discipline's slopes are.
    r.slope_low_ppm = f.freq_lo_ppm - in_effect;
    r.slope_high_ppm = f.freq_hi_ppm - in_effect;
    r.noise_us = f.noise_us;
    r.window = f.window;
    r.freq = result;
    if (r.outcome == decision_outcome::decided)
        ++r.decisions;
}

// A clock just set from this reply: its phase is the server's, and the
// samples before it measured another phase. The window starts after it;
// the frequency stays what was found.
std::int32_t decide_step(adaptive_state& st, const adaptive_sample& s, const path_estimate& path,
                         std::FILE* out)
{
    restart_at(st, st.seq + 1, s.arrival_ms);
    st.kept_valid = false;
    st.last_window = 0;
    st.suspect_seq = 0;
    st.pulling = false;
    const double freq = st.have_freq ? st.freq_ppm : static_cast<double>(s.freq) / units_per_ppm;
    const std::int32_t result = st.have_freq ? to_kernel_units(freq) : s.freq;
    const double bar = error_bar_us(path, s.delay_us);
    adaptive_fit f{0, 0, false, s.skew_us, s.skew_us - bar, s.skew_us + bar,
                   freq, freq, freq, bar / std::sqrt(3.0)};
    print_fit(out, "step", f, 0.0, result);
    fill_report(st, f, s.freq, result);
    st.returned = result;
    return result;
}

// How long the phase takes to be pulled in, s: half a sample interval for
// a phase well outside the band the samples allow, up to eight intervals
// for one within it, where pulling harder would only steer the noise. A
// short window, which the next samples change, is waited on for no more
// than a quarter of its length in intervals, but one and a half at least
// (a correction that ended after a whole interval would end just as the
// next sample came).
double pull_time_s(double phase_us, double band_half_us, double interval_s, int window)
{
    const double ratio = std::fabs(phase_us) > 0.0 ? 4.0 * band_half_us / std::fabs(phase_us)
                                                   : pull_intervals_max;
    const double longest = std::clamp(static_cast<double>(window) / 4.0, 1.5, pull_intervals_max);
    return interval_s * std::clamp(ratio, pull_intervals_min, longest);
}

// The pull on the phase that a window of two samples or more decided, of
// band_us between its edges: the kernel frequency it gives, pull set to
// its rate (ppm), and when it ends.
std::int32_t pull_in(adaptive_state& st, const adaptive_fit& f, double band_us,
                     std::int64_t arrival_ms, double& pull)
{
    const double interval = sample_interval_s(st, f.window);
    // The band's half width, but no less than the noise averaged over the
    // window: a band narrowed by a few samples is not trusted alone.
    const double band_half =
        std::max(band_us * 0.5, f.noise_us / std::sqrt(static_cast<double>(f.window)));
    const double tau = pull_time_s(f.phase_us, band_half, interval, f.window);
    pull = f.phase_us / tau;
    const std::int32_t result = to_kernel_units(f.freq_ppm + pull);
    const double delivered = static_cast<double>(result) / units_per_ppm - f.freq_ppm;
    double lasts_s = tau;
    if (delivered * pull > 0.0 && std::fabs(delivered) < std::fabs(pull))
        lasts_s = f.phase_us / delivered;   // held back by the kernel's range
    // A pull too small to change the kernel's frequency is none.
    st.pulling = result != to_kernel_units(f.freq_ppm);
    st.pull_end_ms = arrival_ms + static_cast<std::int64_t>(std::min(lasts_s, 1e9) * 1000.0);
    return result;
}

}  // namespace

double relative_phase_us(const adaptive_slot& i, const adaptive_slot& j)
{
    return i.free_us - j.free_us;
}

namespace {

// From the shortest few of n round trips, in order: the shortest, and how
// far it may lie above the path's own (us). That is told by how far the next
// ones lie above it. For a round trip, the sum of two delays, draws near the
// bottom are few: the k-th smallest lies about sqrt(k) times as far above
// the bottom as the smallest, so the mean spacing of the next ones over the
// shortest is g = mean(sqrt(k) - 1) times that distance. Twice that is
// taken, for the scatter of so few values.
path_estimate path_of(const std::array<double, order_kept>& low, int n)
{
    if (n < 2)
        return {low[0], low[0]};   // one sample: its whole round trip
    double spacing = 0.0;
    double g = 0.0;
    for (int k = 1; k < n; ++k) {
        spacing += low[static_cast<std::size_t>(k)] - low[0];
        g += spacing_factor[static_cast<std::size_t>(k)];
    }
    // It cannot lie below nothing: a round trip is no shorter than 0.
    return {low[0], std::min(2.0 * spacing / g, low[0])};
}

// The shortest of the newest round trips.
double recent_shortest(const adaptive_state& st)
{
    double low = st.delays[static_cast<std::size_t>(st.delays_newest)];
    const int count = std::min(recent_delays, st.delays_count);
    for (int k = 1, i = st.delays_newest; k < count; ++k) {
        i = i == 0 ? delay_history - 1 : i - 1;
        low = std::min(low, st.delays[static_cast<std::size_t>(i)]);
    }
    return low;
}

// The same for the newest round trips only.
path_estimate recent_path(const adaptive_state& st)
{
    std::array<double, order_kept> low{};
    int n = 0;
    const int count = std::min(recent_delays, st.delays_count);
    for (int k = 0, i = st.delays_newest; k < count; ++k, i = i == 0 ? delay_history - 1 : i - 1)
        insert_shortest(low, n, st.delays[static_cast<std::size_t>(i)]);
    return path_of(low, n);
}

}  // namespace

path_estimate estimate_path(const adaptive_state& st)
{
    if (st.settings.fixed_min_delay)
        return {st.settings.min_delay_us, bar_floor_us};
    // The shortest over a long history is the surest, unless the newest
    // round trips all lie well above it: the path has become longer (a route
    // change), and the newest tell the path as it is.
    path_estimate p = path_of(st.shortest, st.shortest_count);
    if (recent_shortest(st) - p.min_delay_us > 3.0 * p.floor_us) {   // else the next cannot hold
        const path_estimate recent = recent_path(st);
        if (recent.min_delay_us - p.min_delay_us > 3.0 * (recent.floor_us + p.floor_us))
            p = recent;
    }
    return {p.min_delay_us, bar_floor_us + p.floor_us * 0.5};
}

// Half the round trip beyond the shortest bounds the offset's error: a reply
// delayed by x on one way errs by x / 2 at most.
double error_bar_us(const path_estimate& path, double delay_us)
{
    return std::max(0.0, delay_us - path.min_delay_us) * 0.5 + path.floor_us;
}

adaptive_state& process_adaptive()
{
    return state;
}

void adaptive_configure(adaptive_state& st, const adaptive_settings& set)
{
    st.settings = set;
}

std::int32_t adaptive_decide(adaptive_state& st, const adaptive_sample& s, std::FILE* out)
{
    // Offsets and round trips beyond 30 years, or not numbers at all, are
    // no measurement: nothing changes.
    const bool usable = std::fabs(s.skew_us) < sample_bound_us && s.delay_us > -sample_bound_us &&
                        s.delay_us < sample_bound_us;
    if (!usable) {
        std::fputs("# adaptive ignored\n", out);
        st.report.outcome = decision_outcome::none;   // no decision to report
        return s.freq;
    }
    const bool first = st.count == 0;
    if (!store(st, s))
        restart_at(st, st.seq, s.arrival_ms);
    // A kernel frequency other than 0 at start was set by someone who knew
    // the clock (the frequency kept from the last run, or the last run's
    // own, after a restart within one boot): it is believed. 0 is what the
    // kernel starts from, and tells nothing.
    if (first && s.freq != 0)
        set_prior(st, static_cast<double>(s.freq) / units_per_ppm, prior_half_ppm, s.arrival_ms);
    const path_estimate path = estimate_path(st);
    if (s.stepped)
        return decide_step(st, s, path, out);

    polygon p;
    bool aside = false;
    bool plain = false;
    window_run w = choose_window(st, path, p, aside, plain);
    keep_window(st, path, w, p, plain);
    if (!aside && w.length >= 2)
        score_candidates(st, path);
    keep_candidates(st, w);
    w = best_candidate(st, path, w, p);
    const bool narrowed = apply_prior(st, p, w.length, s.arrival_ms);
    line_point low{};
    line_point high{};
    const line_point c = centre_of(w, p, !narrowed, low, high);
    const bool sloped = w.length >= 2 || st.prior.on;
    const double in_effect = static_cast<double>(s.freq) / units_per_ppm;
    double freq = st.have_freq ? st.freq_ppm : in_effect;
    double freq_lo = freq;
    double freq_hi = freq;
    if (sloped) {
        freq = c.b;
        freq_lo = low.b;
        freq_hi = high.b;
        // A band this wide (two samples, one of them far off, say) says
        // little; one that holds the frequency in effect leaves it there.
        const bool wide = freq_hi - freq_lo > 2.0 * wide_band_ppm;
        if (wide && in_effect >= freq_lo && in_effect <= freq_hi)
            freq = in_effect;
    }
    adaptive_fit f{w.length,
                   (s.arrival_ms - w.oldest_ms + 500) / 1000,
                   aside,
                   s.skew_us + c.a,
                   s.skew_us + low.a,
                   s.skew_us + high.a,
                   freq,
                   freq_lo,
                   freq_hi,
                   std::sqrt(w.bar_sq_sum / (3.0 * std::max(w.length, 1)))};

    // The pull on the phase: none from a single sample.
    double pull = 0.0;
    st.pulling = false;
    const std::int32_t result = w.length >= 2
                                    ? pull_in(st, f, high.a - low.a, s.arrival_ms, pull)
                                    : (sloped || st.have_freq ? to_kernel_units(freq) : s.freq);
    if (sloped) {
        st.have_freq = true;
        st.freq_ppm = freq;
        st.freq_half_ppm = (freq_hi - freq_lo) * 0.5;
    }
    st.last_window = w.length;
    print_fit(out, aside ? "aside" : (w.length >= 2 ? "fit" : "start"), f, pull, result);
    fill_report(st, f, s.freq, result);
    st.returned = result;
    return result;
}

std::int64_t adaptive_pull_ends(const adaptive_state& st)
{
    return st.pulling ? st.pull_end_ms : -1;
}

std::int32_t adaptive_hold(adaptive_state& st, std::int64_t now_ms, std::FILE* out)
{
    if (!st.pulling)
        return st.returned;
    const std::int32_t held = to_kernel_units(st.freq_ppm);
    st.pulling = false;
    st.held_at_ms = now_ms;
    st.held_from = st.returned;
    st.returned = held;
    st.report.freq = held;
    // The time as a measurement line gives it: day, second of the day, ms.
    const std::int64_t day = now_ms / ms_per_day - (now_ms % ms_per_day < 0 ? 1 : 0);
    const std::int64_t of_day = now_ms - day * ms_per_day;
    std::fprintf(out, "# adaptive hold %lld %.5lld.%.3lld freq %.4f computed_freq %d\n",
                 static_cast<long long>(day), static_cast<long long>(of_day / 1000),
                 static_cast<long long>(of_day % 1000), unsigned_zero(st.freq_ppm, 4), held);
    return held;
}

const decision_report& adaptive_report(const adaptive_state& st)
{
    return st.report;
}

const decision_report& adaptive_report()
{
    return state.report;
}

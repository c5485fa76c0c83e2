// SPDX-License-Identifier: BSD-2-Clause
// The frequency discipline driven through its stages with state of its own:
// every test starts from a zero ring and reads what was printed.
#include "discipline.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "seed.h"

namespace {

struct sample {
    std::uint32_t arrival_s;
    std::int32_t freq;
    double skew_us;
    double errorbar_us;
};

// Everything printed to a memory stream, as one string.
class capture {
public:
    capture() : f_(open_memstream(&buf_, &len_)) {}
    ~capture()
    {
        if (f_ != nullptr)
            std::fclose(f_);
        std::free(buf_);
    }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;
    trace tr(bool on) const { return trace{f_, on}; }
    std::string text()
    {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::FILE* f_;
};

// A discipline of its own, fed sample by sample.
struct discipline_run {
    discipline_state st{};

    // One call; its printed lines go to *out.
    std::int32_t feed(const sample& s, bool on, std::string* out = nullptr)
    {
        capture c;
        const std::int32_t r =
            contemplate(st, c.tr(on), 800.0, s.arrival_s, s.freq, s.skew_us, s.errorbar_us);
        if (out != nullptr)
            *out = c.text();
        return r;
    }
    // All samples at the given debug setting; the last call's result and lines.
    std::int32_t feed_all(const std::vector<sample>& v, bool on, std::string* last = nullptr)
    {
        std::int32_t r = 0;
        for (const sample& s : v)
            r = feed(s, on, last);
        return r;
    }
};

// 16 samples 600 s apart with the same offset, error bar and frequency.
std::vector<sample> level_ring(double skew_us, double errorbar_us, std::int32_t freq = 0)
{
    std::vector<sample> v;
    for (std::uint32_t i = 0; i < ring_size; ++i)
        v.push_back({1000 + 600 * i, freq, skew_us, errorbar_us});
    return v;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t nl = text.find('\n', from);
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& l : lines_of(text))
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

std::string last_line(const std::string& text)
{
    const std::vector<std::string> l = lines_of(text);
    return l.empty() ? std::string() : l.back();
}

constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr double pinf = std::numeric_limits<double>::infinity();

}  // namespace

// ---- the ring --------------------------------------------------------------

TEST(contemplate, filling_calls_only_store)
{
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "debug" : "quiet");
        discipline_run run;
        for (std::uint32_t i = 0; i < ring_size - 1; ++i) {
            std::string out;
            const auto f = static_cast<std::int32_t>(i) * 1000 - 7;
            EXPECT_EQ(run.feed({4000000000u + i, f, 12.5, 1800.25}, on, &out), f);
            char want[128];
            std::snprintf(want, sizeof want, "xontemplate %u 12.5 1800.2 %d\n", 4000000000u + i,
                          f);
            EXPECT_EQ(out, on ? std::string(want) : std::string());
            EXPECT_EQ(run.st.ring.valid, static_cast<int>(i) + 1);
            EXPECT_EQ(run.st.ring.rp, static_cast<int>(i) + 1);
        }
        // The error bar is stored less min_delay, unclamped.
        EXPECT_EQ(run.st.ring.d_ring[0].half_width_us, 1000.25);
        // The 16th call is the first to print an outcome.
        std::string out;
        run.feed({4000000015u, 0, 0.0, 700.0}, false, &out);
        EXPECT_EQ(out.rfind("# ", 0), 0u);
        EXPECT_EQ(run.st.ring.d_ring[15].half_width_us, -100.0);
        EXPECT_EQ(run.st.ring.valid, ring_size);
        EXPECT_EQ(run.st.ring.rp, 0);
    }
}

// The 16th call is the first to compute: its header, then one "hist" line per
// slot from the newest back; with one frequency throughout nothing is
// corrected and the bounds are skew -/+ half-width.
TEST(contemplate, first_computing_call_walks_newest_to_oldest)
{
    discipline_run run;
    std::vector<sample> v = level_ring(100.0, 1800.0, -3);
    v[3].skew_us = 40.5;
    v[3].errorbar_us = 800.0;   // error bar equal to min_delay: low == high
    std::string out;
    run.feed_all(v, true, &out);
    const std::vector<std::string> l = lines_of(out);
    ASSERT_GE(l.size(), 18u);
    EXPECT_EQ(l[0], "xontemplate 10000 100.0 1800.0 -3");
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], "hist 15 0 0.000000 -900.000000 1100.000000");
    EXPECT_EQ(l[3], "hist 14 -600 0.000000 -900.000000 1100.000000");
    EXPECT_EQ(l[14], "hist 3 -7200 0.000000 40.500000 40.500000");
    EXPECT_EQ(l[17], "hist 0 -9000 0.000000 -900.000000 1100.000000");
    EXPECT_EQ(lines_starting(out, "hist").size(), 16u);
    EXPECT_EQ(l[18].rfind("maxseg[1] = ", 0), 0u);
}

// The 17th call overwrites slot 0, the oldest, and walks 0, 15, 14, ..., 1.
TEST(contemplate, seventeenth_call_starts_at_slot_zero)
{
    discipline_run run;
    std::vector<sample> v = level_ring(100.0, 1800.0);
    v.push_back({1000 + 600 * 16, 0, 100.0, 1800.0});
    std::string out;
    run.feed_all(v, true, &out);
    const std::vector<std::string> hist = lines_starting(out, "hist");
    ASSERT_EQ(hist.size(), 16u);
    EXPECT_EQ(hist[0], "hist 0 0 0.000000 -900.000000 1100.000000");
    EXPECT_EQ(hist[1], "hist 15 -600 0.000000 -900.000000 1100.000000");
    EXPECT_EQ(hist[15], "hist 1 -9000 0.000000 -900.000000 1100.000000");
    EXPECT_EQ(run.st.ring.rp, 1);
}

// The correction c of a slot is the phase gained against the current
// frequency since then: each interval at the frequency of its later sample.
struct step_case {
    const char* what;
    int slot;                   // the slot given another frequency
    std::int32_t slot_freq;
    std::int32_t call_freq;     // frequency of every other slot and of the call
    std::uint32_t spacing_s;
    const char* hist_before;    // the line of the slot just older than `slot`
    const char* hist_oldest;
};
const step_case step_cases[] = {
    // 1 ppm slower over the 100 s ending at slot 14: slots 13..0 raised 100 us
    {"one ppm step", 14, -65536, 0, 100, "hist 13 -200 -100.000000 100.000000 100.000000",
     "hist 0 -1500 -100.000000 100.000000 100.000000"},
    // the step ending at the newest slot: as in use, that slot has the call's
    // frequency, so only slots 13 and older move
    {"step before the newest", 13, 131072, 0, 600,
     "hist 13 -1200 0.000000 0.000000 0.000000", "hist 0 -9000 1200.000000 -1200.000000 -1200.000000"},
    // recorded frequencies 2^32 - 1 apart: the difference is taken in 64 bits,
    // not wrapped to +1 (which would give -100/65536 us)
    {"full range difference", 14, INT32_MIN, INT32_MAX, 100,
     "hist 13 -200 -6553599.998474 6553599.998474 6553599.998474",
     "hist 0 -1500 -6553599.998474 6553599.998474 6553599.998474"},
    // arrival seconds going backwards by 100 s: the interval counts as
    // 2^32 - 100 s, while the printed age is the signed difference
    {"seconds modulo 2^32", 14, 65536, 0, 4294967196u,
     "hist 13 200 4294967196.000000 -4294967196.000000 -4294967196.000000", nullptr},
};

TEST(correct_phases, integrates_frequency_steps_of_newer_samples)
{
    for (const step_case& c : step_cases) {
        SCOPED_TRACE(c.what);
        ring_state ring{};
        for (int i = 0; i < ring_size; ++i) {
            sample_slot& s = ring.d_ring[static_cast<std::size_t>(i)];
            s.arrival_s = 1000u + c.spacing_s * static_cast<std::uint32_t>(i);
            s.freq = i == c.slot ? c.slot_freq : c.call_freq;
        }
        ring.rp = 15;
        ring.valid = 16;
        capture out;
        correct_phases(ring, c.call_freq, out.tr(true));
        const std::vector<std::string> hist = lines_of(out.text());
        ASSERT_EQ(hist.size(), 16u);
        EXPECT_EQ(hist[0], "hist 15 0 0.000000 0.000000 0.000000");
        EXPECT_EQ(hist[1].substr(0, 8), "hist 14 ");
        EXPECT_EQ(hist[2], c.hist_before);
        if (c.hist_oldest != nullptr) {
            EXPECT_EQ(hist[15], c.hist_oldest);
        }
    }
}

// ---- the hulls -------------------------------------------------------------

// Equal offsets S, half-widths h and frequencies over T = 9000 s: 15 flat
// max-hull lines at S + h, one flat min-hull line at S - h, cross lines of
// slope -/+ 2h/T.
TEST(build_hulls, level_ring_gives_flat_hulls_and_cross_lines)
{
    discipline_run run;
    std::string out;
    const std::int32_t r = run.feed_all(level_ring(100.0, 1800.0, 5000), true, &out);
    const hull_set& h = run.st.hulls;
    ASSERT_EQ(h.n_max, 15);
    for (int i = 1; i <= 15; ++i) {
        EXPECT_EQ(h.maxseg[static_cast<std::size_t>(i)].slope_ppm, 0.0);
        EXPECT_EQ(h.maxseg[static_cast<std::size_t>(i)].phase_us, 1100.0);
    }
    ASSERT_EQ(h.n_min, 1);
    EXPECT_EQ(h.minseg[1].slope_ppm, 0.0);
    EXPECT_EQ(h.minseg[1].phase_us, -900.0);

    // Between calls rp is the slot to be written next; step it back to the newest.
    ring_state ring = run.st.ring;
    ring.rp = (ring.rp + ring_size - 1) % ring_size;
    hull_set again{};
    cross_lines cross{};
    capture quiet;
    ASSERT_TRUE(build_hulls(ring, again, cross, quiet.tr(false)));
    EXPECT_EQ(cross.save_min.slope_ppm, -2000.0 / 9000.0);
    EXPECT_EQ(cross.save_min.phase_us, -900.0);
    EXPECT_EQ(cross.save_max.slope_ppm, 2000.0 / 9000.0);
    EXPECT_EQ(cross.save_max.phase_us, 1100.0);
    EXPECT_EQ(quiet.text(), "");

    EXPECT_EQ(lines_starting(out, "mincross"),
              std::vector<std::string>{"mincross -0.222222 *x+ -900.000000"});
    EXPECT_EQ(lines_starting(out, "maxcross"),
              std::vector<std::string>{"maxcross 0.222222 *x+ 1100.000000"});
    EXPECT_EQ(lines_starting(out, "find_df_center"),
              std::vector<std::string>{"find_df_center -0.055556 0.283019"});
    EXPECT_EQ(lines_starting(out, "delta_f"),
              std::vector<std::string>{"delta_f -0.015723  delta_freq -1029  bsn 0"});
    EXPECT_EQ(last_line(out),
              "# box [( -0.222 , -900.0 )  ( 0.222 , 1100.0 )]  delta_f -0.016  computed_freq 6029");
    EXPECT_EQ(r, 6029);
}

// Bounds on one straight line: every slope between two of them is the same
// double, so the lowest-slope walk takes the nearer point each time (15 lines)
// and the highest-slope walk the farthest (1 line).
TEST(build_hulls, collinear_bounds_break_ties_by_extreme)
{
    ring_state ring{};
    for (int i = 0; i < ring_size; ++i) {
        sample_slot& s = ring.d_ring[static_cast<std::size_t>(i)];
        s.arrival_s = 100u * static_cast<std::uint32_t>(i);
        s.low_us = 10.0 * i - 5.0;
        s.high_us = 10.0 * i + 5.0;
    }
    ring.rp = 15;
    hull_set h{};
    cross_lines cross{};
    capture out;
    build_hulls(ring, h, cross, out.tr(false));
    EXPECT_EQ(h.n_max, 15);
    EXPECT_EQ(h.n_min, 1);
    EXPECT_EQ(h.minseg[1].slope_ppm, 0.1);
    EXPECT_EQ(h.maxseg[15].slope_ppm, 0.1);
}

// Error bars at min_delay (h = 0): every cross line runs along a hull line,
// none is strictly inside, and neither "mincross" nor "maxcross" is printed.
TEST(build_hulls, zero_width_bars_have_no_cross_line)
{
    for (const bool on : {false, true}) {
        discipline_run run;
        std::string out;
        EXPECT_EQ(run.feed_all(level_ring(100.0, 800.0, 777), on, &out), 777);
        EXPECT_EQ(last_line(out), "# inconsistent");
        EXPECT_TRUE(lines_starting(out, "mincross").empty());
        EXPECT_TRUE(lines_starting(out, "maxcross").empty());
        if (!on) {
            EXPECT_EQ(out, "# inconsistent\n");
        }
    }
}

// search over a hand-made ring: ties and not-a-number slopes.
struct search_case {
    const char* what;
    std::array<double, 4> bound;           // slots 0..3 (both bounds alike)
    std::array<std::uint32_t, 4> arrival;  // slots 0..3
    extreme ext;
    int result;
    double slope;                          // nan: expect not-a-number
};
const search_case search_cases[] = {
    {"lowest, tie keeps the nearer", {0, 1, 2, 3}, {0, 10, 20, 30}, extreme::lowest, 1, 0.1},
    {"highest, tie takes the farther", {0, 1, 2, 3}, {0, 10, 20, 30}, extreme::highest, 3, 0.1},
    // equal seconds and equal bounds first: 0/0 stays against any later slope
    {"lowest, first nan stays", {0, 0, -5, -9}, {0, 0, 10, 20}, extreme::lowest, 1, qnan},
    // a nan in the middle is taken, and the next candidate replaces it
    {"highest, nan then replaced", {0, -5, 0, -9}, {0, 10, 0, 20}, extreme::highest, 3, -0.45},
    // equal seconds, higher bound: +inf is the highest slope and nothing passes it
    {"highest, +inf stays", {0, 5, 6, 7}, {0, 0, 10, 20}, extreme::highest, 1, pinf},
    {"lowest, -inf wins", {0, 5, -1, 7}, {0, 10, 0, 20}, extreme::lowest, 2, -pinf},
};

TEST(search, extreme_slopes_ties_and_nan)
{
    for (const search_case& c : search_cases) {
        SCOPED_TRACE(c.what);
        ring_state ring{};
        // Slot 0 is the start, slot 3 the newest.
        for (std::size_t i = 0; i < 4; ++i) {
            ring.d_ring[i].arrival_s = c.arrival[i];
            ring.d_ring[i].low_us = c.bound[i];
            ring.d_ring[i].high_us = c.bound[i];
        }
        trend_line out{};
        EXPECT_EQ(search(ring, 3, 0, bound_kind::high, bound_kind::low, c.ext, out), c.result);
        if (std::isnan(c.slope))
            EXPECT_TRUE(std::isnan(out.slope_ppm));
        else
            EXPECT_EQ(out.slope_ppm, c.slope);
    }
}

TEST(search, phase_is_taken_at_the_newest_slot)
{
    ring_state ring{};
    ring.d_ring[4].arrival_s = 100;
    ring.d_ring[4].high_us = 50.0;
    ring.d_ring[5].arrival_s = 300;
    ring.d_ring[5].high_us = 10.0;   // slope -0.2
    ring.d_ring[6].arrival_s = 1300;
    ring.d_ring[6].high_us = 300.0;
    trend_line out{-1, -1};
    EXPECT_EQ(search(ring, 6, 4, bound_kind::high, bound_kind::high, extreme::lowest, out), 5);
    EXPECT_EQ(out.slope_ppm, -0.2);
    EXPECT_EQ(out.phase_us, 10.0 + 1000.0 * -0.2);
    trend_line untouched{-1, -1};
    EXPECT_EQ(search(ring, 6, 6, bound_kind::high, bound_kind::high, extreme::lowest, untouched),
              0);
    EXPECT_EQ(untouched.slope_ppm, -1);
}

namespace {

// A ring set up by hand, newest slot 15: arrival seconds and both bounds.
ring_state hand_ring(const std::array<std::uint32_t, ring_size>& t,
                     const std::array<double, ring_size>& low,
                     const std::array<double, ring_size>& high)
{
    ring_state ring{};
    for (std::size_t i = 0; i < ring_size; ++i) {
        ring.d_ring[i].arrival_s = t[i];
        ring.d_ring[i].low_us = low[i];
        ring.d_ring[i].high_us = high[i];
    }
    ring.rp = 15;
    ring.valid = ring_size;
    return ring;
}

// The same ring upside down: the min-hull loop then sees what the max-hull
// loop saw.
ring_state flipped(const ring_state& ring)
{
    ring_state f = ring;
    for (sample_slot& s : f.d_ring) {
        s.low_us = -ring.d_ring[static_cast<std::size_t>(&s - f.d_ring.data())].high_us;
        s.high_us = -ring.d_ring[static_cast<std::size_t>(&s - f.d_ring.data())].low_us;
    }
    return f;
}

}  // namespace

// Upper bounds flat over slots 0..7, then rising 0.1 ppm; lower bounds at -50
// but 0 at the newest slot. From hull point 7 the cross line is flat, equal
// to the slope of the hull line ending there, so it does not qualify (and no
// other does). Upside down, the same holds for save_max from hull point 7.
TEST(build_hulls, cross_line_equal_to_the_incoming_hull_slope_does_not_qualify)
{
    std::array<std::uint32_t, ring_size> t{};
    std::array<double, ring_size> low{}, high{};
    for (std::size_t i = 0; i < ring_size; ++i) {
        t[i] = 100 * static_cast<std::uint32_t>(i);
        high[i] = i <= 7 ? 0.0 : 10.0 * static_cast<double>(i - 7);
        low[i] = i == 15 ? 0.0 : -50.0;
    }
    const ring_state ring = hand_ring(t, low, high);
    hull_set h{};
    cross_lines cross{};
    capture out;
    build_hulls(ring, h, cross, out.tr(false));
    EXPECT_EQ(h.maxseg[7].slope_ppm, 0.0);
    EXPECT_EQ(h.maxseg[8].slope_ppm, 0.1);
    EXPECT_FALSE(cross.min_found);
    // Upside down the flat run is one line (ties go to the farther point).
    build_hulls(flipped(ring), h, cross, out.tr(false));
    ASSERT_EQ(h.n_min, 2);
    EXPECT_EQ(h.minseg[1].slope_ppm, 0.0);
    EXPECT_EQ(h.minseg[2].slope_ppm, -0.1);
    EXPECT_FALSE(cross.max_found);
}

// Arrival seconds out of order let two hull points pass both slope tests;
// on either side the later one replaces the saved line only with a smaller
// slope.
TEST(build_hulls, of_several_cross_lines_the_smaller_slope_wins)
{
    // Max side: -0.025 qualifies first, then -0.1.
    const ring_state max_side =
        hand_ring({50, 150, 150, 350, 350, 200, 200, 200, 200, 200, 400, 400, 400, 350, 550, 750},
                  {10, -20, 10, -30, 10, 0, 0, -20, -10, -40, -30, -10, -30, -10, -20, -20},
                  {30, 0, 30, -10, 30, 40, 40, 0, 10, 0, 10, 10, -10, 30, 0, 0});
    // Min side: 0.02 qualifies first, then 0.
    const ring_state min_side =
        hand_ring({0, 100, 100, 200, 300, 300, 250, 350, 350, 400, 400, 600, 600, 700, 550, 550},
                  {-30, -10, 0, -20, -10, -20, -20, 0, -30, -30, -20, 0, -30, 10, -30, -20},
                  {-10, 10, 40, 20, 10, 20, 20, 20, 10, 10, 20, 40, 10, 30, 10, 20});
    hull_set h{};
    cross_lines cross{};
    capture out;
    build_hulls(max_side, h, cross, out.tr(true));
    ASSERT_TRUE(cross.min_found);
    EXPECT_EQ(cross.save_min.slope_ppm, -0.1);
    build_hulls(min_side, h, cross, out.tr(false));
    ASSERT_TRUE(cross.max_found);
    EXPECT_EQ(cross.save_max.slope_ppm, 0.0);
}

// ---- the polygon -----------------------------------------------------------

struct shift_case {
    double a, b;
    const char* line;   // the debug line, c before the limit at 0
    double result;
};
const shift_case shift_cases[] = {
    {-1, 0, "find_shift -1.000000 0.000000 -> -1.000000", 0.0},
    {2, -600, "find_shift 2.000000 -600.000000 -> 2.400000", 2.4},      // c = 3, c2 = 2.4
    {0, -6000, "find_shift 0.000000 -6000.000000 -> 1.300000", 1.3},    // c = 10, c2 = 1.3
    {3, 1200, "find_shift 3.000000 1200.000000 -> 1.000000", 1.0},
    // a not-a-number rate: c stays not-a-number and is returned as it is
    {qnan, 1, "find_shift nan 1.000000 -> nan", qnan},
};

TEST(find_shift, takes_the_smaller_pull_never_below_zero)
{
    for (const shift_case& c : shift_cases) {
        SCOPED_TRACE(c.line);
        capture out;
        const double r = find_shift(c.a, c.b, out.tr(true));
        std::string text = out.text();
        if (text.find("-nan") != std::string::npos)
            text.replace(text.find("-nan"), 4, "nan");
        EXPECT_EQ(text, std::string(c.line) + "\n");
        if (std::isnan(c.result))
            EXPECT_TRUE(std::isnan(r));
        else
            EXPECT_DOUBLE_EQ(r, c.result);
        capture quiet;
        const double q = find_shift(c.a, c.b, quiet.tr(false));
        EXPECT_EQ(quiet.text(), "");
        EXPECT_TRUE(q == r || (std::isnan(q) && std::isnan(r)));
    }
}

// Only a strictly smaller constraint lowers a bound: -0.0 equals the bound
// 0.0 and leaves it, sign and all, which shows in the printed bound.
TEST(polygon_point, lowers_bounds_only_strictly)
{
    df_bounds df{0.0, 20.0};
    capture out;
    polygon_point(df, trend_line{0.0, 0.0}, out.tr(true));
    EXPECT_EQ(out.text(),
              "loop 0.000000 0.000000\n"
              "find_shift -0.000000 0.000000 -> -0.000000\n"
              "find_shift 0.000000 -0.000000 -> 0.000000\n"
              "constraint left:  -0.000000 0.000000 \n"
              "constraint right: 0.000000 0.000000 \n");
    EXPECT_FALSE(std::signbit(df.left));
    df = {20.0, 0.0};
    capture right;
    polygon_point(df, trend_line{-0.0, -0.0}, right.tr(true));
    EXPECT_EQ(lines_starting(right.text(), "constraint right"),
              std::vector<std::string>{"constraint right: -0.000000 0.000000 "});
    EXPECT_FALSE(std::signbit(df.right));
    df = {20.0, 20.0};
    polygon_point(df, trend_line{qnan, 5.0}, out.tr(false));
    EXPECT_EQ(df.left, 20.0);
    EXPECT_EQ(df.right, 20.0);
}

struct df_case {
    double left, right, f;
    int bsn;
};
const df_case df_cases[] = {
    {0.5, 0.25, 0.0, 1},   // both open: no step from the bounds
    {0.5, 0.0, 0.5, 0},
    {0.0, 0.25, -0.25, 0},
    {-0.0, 0.0, 0.0, 0},   // zero tests are exact; -0.0 is zero
    {20.0, 20.0, 0.0, 1},  // nothing lowered either bound
};

TEST(find_df, one_open_side_gives_the_step)
{
    for (const df_case& c : df_cases) {
        SCOPED_TRACE(c.left);
        int bsn = 0;
        capture out;
        EXPECT_EQ(find_df(df_bounds{c.left, c.right}, bsn, out.tr(false)), c.f);
        EXPECT_EQ(bsn, c.bsn);
    }
    int bsn = 0;
    capture out;
    find_df(df_bounds{0.0, 0.25}, bsn, out.tr(true));
    EXPECT_EQ(out.text(), "find_df() = -2.500000e-01\n");
}

TEST(find_df_center, g_is_the_point_of_p_q_nearest_zero)
{
    EXPECT_EQ(nearest_to_zero(0.5, 0.2), 0.2);
    EXPECT_EQ(nearest_to_zero(0.2, 0.5), 0.2);
    EXPECT_EQ(nearest_to_zero(-0.5, -0.2), -0.2);
    EXPECT_EQ(nearest_to_zero(-0.2, -0.5), -0.2);
    EXPECT_EQ(nearest_to_zero(-0.5, 0.2), 0.0);
    EXPECT_EQ(nearest_to_zero(0.0, 0.2), 0.0);
    EXPECT_EQ(nearest_to_zero(-0.2, 0.0), 0.0);
}

struct centre_case {
    const char* what;
    trend_line save_min, save_max;
    double f;
    bool present;
    double g, w;
};
// g and w worked out by hand: cs and cp are the centre line's slope and
// phase, p = -cp/600 - (f + cs), q = -cp/1800 - (f + cs).
const centre_case centre_cases[] = {
    // cs = 0, cp = 100: p = -1/6, q = -1/18; w = 1000 / (2000 + 1000 + 0.4 * 1200)
    {"box around 100 us", {-0.2, -900}, {0.2, 1100}, 0.0, true, -1.0 / 18, 25.0 / 87},
    // cp = -2000: p = 10/3, q = 10/9; w = 1000 / (2000 + 1000 + 0.2 * 1200)
    {"save_max at -1000 keeps the term", {-0.1, -3000}, {0.1, -1000}, 0.0, true, 10.0 / 9,
     25.0 / 81},
    {"save_max below -1000 drops it", {-0.1, -3000}, {0.1, -1000.0000001}, 0.0, false, 0, 0},
    {"save_min at 1000 keeps the term", {-0.1, 1000}, {0.1, 3000}, 0.0, true, -10.0 / 9,
     25.0 / 81},
    {"save_min above 1000 drops it", {-0.1, 1000.0000001}, {0.1, 3000}, 0.0, false, 0, 0},
    // f moves p and q: with f = -1 and cp = 300, p = 1/2 and q = 5/6; w = 1000 / 1000
    {"f shifts the interval", {0.0, 300}, {0.0, 300}, -1.0, true, 0.5, 1.0},
    // cp = 500: p = -5/6, q = -5/18; the denominator is exactly 0: w is +inf, used as it is
    {"zero denominator", {0.0, 1000}, {0.0, 0}, 0.0, true, -5.0 / 18, pinf},
    // cs = -1/2, cp = 50: p = 5/12, q = 17/36; w = 1000 / (-900 + 1000 - 1200)
    {"negative denominator", {0.0, 500}, {-1.0, -400}, 0.0, true, 5.0 / 12, -10.0 / 11},
};

TEST(find_df_center, guard_and_weight)
{
    for (const centre_case& c : centre_cases) {
        SCOPED_TRACE(c.what);
        capture out;
        const centring r = find_df_center(c.save_min, c.save_max, c.f, out.tr(true));
        EXPECT_EQ(r.present, c.present);
        if (!c.present) {
            EXPECT_EQ(out.text(), "");
            continue;
        }
        EXPECT_DOUBLE_EQ(r.g, c.g);
        EXPECT_DOUBLE_EQ(r.w, c.w);
        char want[128];
        std::snprintf(want, sizeof want, "find_df_center %f %f\n", c.g, c.w);
        EXPECT_EQ(out.text(), want);
    }
}

struct delta_case {
    double delta_f;
    std::int32_t delta_freq;
};
const delta_case delta_cases[] = {
    {1.5 / 65536, 2},      // +0.5 then toward zero: halves go up
    {-0.5 / 65536, 0},
    {-0.6 / 65536, 0},
    {-1.7 / 65536, -1},    // negative steps are not rounded to nearest
    {1.0, 65536},
    {-1.0, -65535},
    {2147483646.0 / 65536, INT32_MAX - 1},   // the last step inside the range
    {2147483647.0 / 65536, INT32_MAX},
    {32768.0, INT32_MAX},                    // beyond the range: the nearer limit
    {-32768.0, INT32_MIN + 1},
    {-32769.0, INT32_MIN},
    {pinf, INT32_MAX},
    {-pinf, INT32_MIN},
    {qnan, 0},
};

TEST(to_delta_freq, adds_a_half_truncates_and_saturates)
{
    for (const delta_case& c : delta_cases) {
        SCOPED_TRACE(c.delta_f);
        EXPECT_EQ(to_delta_freq(c.delta_f), c.delta_freq);
    }
}

TEST(clamp_freq, bounds_at_250_ppm)
{
    EXPECT_EQ(clamp_freq(16383999), 16383999);
    EXPECT_EQ(clamp_freq(16384000), 16384000);
    EXPECT_EQ(clamp_freq(16384001), 16384000);
    EXPECT_EQ(clamp_freq(-16384000), -16384000);
    EXPECT_EQ(clamp_freq(-16384001), -16384000);
    EXPECT_EQ(clamp_freq(std::int64_t{INT32_MAX} + 16384000), 16384000);
    EXPECT_EQ(clamp_freq(std::int64_t{INT32_MIN} - 16384000), -16384000);
}

namespace {

// A polygon of hand-made lines whose centring weight is +inf (the
// denominator is exactly 0) and whose bounds give f = 0: delta_f is
// +-inf and delta_freq saturates.
struct infinite_step {
    hull_set hulls{};
    cross_lines cross{};
    explicit infinite_step(double save_min_phase, double save_max_phase)
    {
        cross.save_min = {0.0, save_min_phase};
        cross.save_max = {0.0, save_max_phase};
        cross.min_found = cross.max_found = true;
        hulls.n_max = 1;
        hulls.maxseg[1] = {1.0, 0.0};    // steeper than both cross lines: none passed
        hulls.n_min = 1;
        hulls.minseg[1] = {-1.0, 0.0};
    }
};

}  // namespace

// freq - delta_freq leaves the 32-bit range; the exact value is printed and
// clamped on its own side (a wrapped value would land on the other).
TEST(decide, saturated_step_clamps_on_the_true_side)
{
    struct {
        double min_phase, max_phase;
        std::int32_t freq;
        const char* box;
        std::int32_t result;
    } const cases[] = {
        {1000, 0, 16384000,
         "# box [( 0.000 , 1000.0 )  ( 0.000 , 0.0 )]  delta_f -inf  computed_freq 2163867648",
         16384000},
        {0, -1000, -16384000,
         "# box [( 0.000 , 0.0 )  ( 0.000 , -1000.0 )]  delta_f inf  computed_freq -2163867647",
         -16384000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        infinite_step p(c.min_phase, c.max_phase);
        df_bounds df{};
        capture out;
        const decision d = decide(p.hulls, p.cross, df, c.freq, out.tr(false));
        ASSERT_TRUE(d.consistent);
        EXPECT_EQ(d.f, 0.0);
        EXPECT_EQ(out.text(), std::string(c.box) + "\n");
        EXPECT_EQ(d.result, c.result);
    }
}

// Phases +-500 about zero: p = q = 0, so g = 0, while the denominator is
// still 0 and w = +inf. inf * 0 makes delta_f not-a-number: no step at all.
TEST(decide, not_a_number_step_keeps_the_frequency)
{
    infinite_step p(500, -500);
    df_bounds df{};
    capture out;
    const decision d = decide(p.hulls, p.cross, df, 4242, out.tr(false));
    ASSERT_TRUE(d.consistent);
    EXPECT_EQ(d.centre.g, 0.0);
    EXPECT_TRUE(std::isinf(d.centre.w));
    EXPECT_TRUE(std::isnan(d.delta_f));
    EXPECT_EQ(d.delta_freq, 0);
    EXPECT_EQ(d.result, 4242);
    std::string box = out.text();
    if (box.find("-nan") != std::string::npos)
        box.erase(box.find("-nan"), 1);
    EXPECT_EQ(box, "# box [( 0.000 , 500.0 )  ( 0.000 , -500.0 )]  delta_f nan  computed_freq 4242\n");
}

namespace {

// Which lines a walk passed, by name: each hand-made line carries its own
// phase (maxseg 1.., minseg 11.., save_min 100, save_max 200).
std::string passed_lines(const std::string& out)
{
    std::string names;
    for (const std::string& l : lines_starting(out, "loop ")) {
        const double phase = std::strtod(l.substr(l.rfind(' ')).c_str(), nullptr);
        const int id = static_cast<int>(phase);
        names += names.empty() ? "" : " ";
        if (id == 100)
            names += "smin";
        else if (id == 200)
            names += "smax";
        else
            names += (id > 10 ? "n" : "x") + std::to_string(id > 10 ? id - 10 : id);
    }
    return names;
}

struct walk_case {
    const char* what;
    double save_min_slope, save_max_slope;
    std::vector<double> max_slopes, min_slopes;   // maxseg[1..], minseg[1..]
    bool consistent;
    const char* passed;
    double beyond = 0.5;   // slope of every line past the counts, which must not count
};

const walk_case walk_cases[] = {
    // slope equal to save_min's is not found; equal to save_max's is passed
    {"ties on the max side", 0, 1, {0, 0.5, 1, 2}, {-1}, true, "smin x2 x3 smax smin"},
    // slope equal to save_max's is not found; equal to save_min's is passed
    {"ties on the min side", 0, 1, {2}, {1, 0.5, 0, -1}, true, "smin smax n2 n3 smin"},
    // runs that reach the last line stop there, whatever lies beyond the count
    {"runs end at the counts", 0, 2, {0.5}, {0.5}, true, "smin x1 smax n1 smin", 1.5},
    // the first line beyond save_min is beyond save_max too: none passed
    {"no hull line in the box", 0, 1, {2}, {-1}, true, "smin smax smin"},
    // a slope equal to save_max's (save_min's) is no inconsistency
    {"inverted box, ties are not contradictions", 1, 0, {0, 2}, {1, -1}, true,
     "smin smax smin"},
    // not-a-number slopes fail the scans but do not stop a run
    {"nan in scans and runs", 0, 1, {qnan, 0.5, qnan, 2}, {qnan, 0.5, qnan, -1}, true,
     "smin x2 x3 smax n2 n3 smin"},
    // max side: a line between save_max and save_min comes first
    {"max-side contradiction", 1, 0, {0.5, 2}, {-1}, false, "smin smax smin"},
    {"max hull never above save_min", 1, 2, {0.5}, {-1}, false, "smin smax smin", 1.5},
    // min side: the walk stops after the extra save_min
    {"min-side contradiction", 1, 0, {2}, {0.5, -1}, false, "smin smax smin"},
    {"min hull never below save_max", 0, -1, {2}, {0.5}, false, "smin smax smin", -1.5},
};

}  // namespace

TEST(decide, walk_passes_the_lines_inside_the_box)
{
    for (const walk_case& c : walk_cases) {
        SCOPED_TRACE(c.what);
        hull_set h{};
        for (std::size_t i = 0; i < hull_capacity; ++i) {
            h.maxseg[i] = {c.beyond, 9.0};
            h.minseg[i] = {c.beyond, 19.0};
        }
        h.n_max = static_cast<int>(c.max_slopes.size());
        for (std::size_t i = 0; i < c.max_slopes.size(); ++i)
            h.maxseg[i + 1] = {c.max_slopes[i], 1.0 + static_cast<double>(i)};
        h.n_min = static_cast<int>(c.min_slopes.size());
        for (std::size_t i = 0; i < c.min_slopes.size(); ++i)
            h.minseg[i + 1] = {c.min_slopes[i], 11.0 + static_cast<double>(i)};
        cross_lines cross{{c.save_min_slope, 100.0}, {c.save_max_slope, 200.0}, true, true};
        df_bounds df{};
        capture out;
        const decision d = decide(h, cross, df, 0, out.tr(true));
        EXPECT_EQ(d.consistent, c.consistent);
        EXPECT_EQ(passed_lines(out.text()), c.passed);
        EXPECT_EQ(lines_starting(out.text(), "# box").size(), c.consistent ? 1u : 0u);
    }
}

// ---- whole decisions over sample sequences -----------------------------------

namespace {

// Level ring of half-width 10 us at 100 s spacing, with two slots changed.
// An error bar below min_delay inverts a slot's interval (low above high).
std::vector<sample> bent_ring(int a, double skew_a, double bar_a, int b, double skew_b,
                              double bar_b)
{
    std::vector<sample> v;
    for (std::uint32_t i = 0; i < ring_size; ++i)
        v.push_back({1000 + 100 * i, 0, 0.0, 810.0});
    v[static_cast<std::size_t>(a)].skew_us = skew_a;
    v[static_cast<std::size_t>(a)].errorbar_us = bar_a;
    v[static_cast<std::size_t>(b)].skew_us = skew_b;
    v[static_cast<std::size_t>(b)].errorbar_us = bar_b;
    return v;
}

std::vector<std::string> walk_lines(const std::string& out)
{
    std::vector<std::string> keep;
    for (const std::string& l : lines_of(out))
        if (l.rfind("loop", 0) == 0 || l.rfind("found", 0) == 0 || l.rfind("# ", 0) == 0 ||
            l.rfind("mincross", 0) == 0 || l.rfind("maxcross", 0) == 0)
            keep.push_back(l);
    return keep;
}

}  // namespace

// Slot 13 inverted to [20, 0] and slot 14 raised to [0, 40]: the max hull's
// first line (-0.007692) lies between save_max's slope (-0.05) and
// save_min's (0). The walk goes on through save_max and the (empty) min-hull
// run and repeats save_min before giving up.
TEST(decide, max_side_inconsistency_finishes_the_walk)
{
    const std::vector<sample> v = bent_ring(13, 10.0, 790.0, 14, 20.0, 820.0);
    discipline_run loud;
    std::string out;
    EXPECT_EQ(loud.feed_all(v, true, &out), 0);
    EXPECT_EQ(walk_lines(out), (std::vector<std::string>{
                                   "mincross 0.000000 *x+ 0.000000",
                                   "maxcross -0.050000 *x+ 10.000000",
                                   "loop 0.000000 0.000000",
                                   "found maxseg vs. save_min inconsistency",
                                   "loop -0.050000 10.000000",
                                   "loop 0.000000 0.000000",
                                   "# inconsistent",
                               }));
    discipline_run quiet;
    EXPECT_EQ(quiet.feed_all(v, false, &out), 0);
    EXPECT_EQ(out, "# inconsistent\n");
}

// The mirror image: slot 10 inverted to [0, -20], slot 11 lowered to [-40, 0].
// The walk stops at the min-hull scan (after one more save_min in debug mode).
TEST(decide, min_side_inconsistency_stops_the_walk)
{
    const std::vector<sample> v = bent_ring(10, -10.0, 790.0, 11, -20.0, 820.0);
    discipline_run loud;
    std::string out;
    EXPECT_EQ(loud.feed_all(v, true, &out), 0);
    EXPECT_EQ(walk_lines(out), (std::vector<std::string>{
                                   "mincross 0.050000 *x+ 5.000000",
                                   "maxcross 0.000000 *x+ 0.000000",
                                   "loop 0.050000 5.000000",
                                   "loop 0.000000 0.000000",
                                   "found minseg vs. save_max inconsistency",
                                   "loop 0.050000 5.000000",
                                   "# inconsistent",
                               }));
    EXPECT_TRUE(lines_starting(out, "find_df").empty());
    discipline_run quiet;
    EXPECT_EQ(quiet.feed_all(v, false, &out), 0);
    EXPECT_EQ(out, "# inconsistent\n");
}

namespace {

// Samples as the live hook sees them: 600 s apart, an offset drifting at
// drift_ppm with noise, error bars of 1000 to 3000 us.
std::vector<sample> drifting(std::mt19937& rng, int n, double drift_ppm, std::int32_t freq)
{
    std::normal_distribution<double> noise(0.0, 30.0);
    std::uniform_real_distribution<double> bar(1000.0, 3000.0);
    std::vector<sample> v;
    double offset = 0.0;
    for (int i = 0; i < n; ++i) {
        offset += drift_ppm * 600;
        v.push_back({3900000000u + 600u * static_cast<std::uint32_t>(i), freq,
                     offset + noise(rng), bar(rng)});
    }
    return v;
}

}  // namespace

// Debug output changes nothing but what is printed: the same result, the
// same outcome line, the same df and hulls.
TEST(contemplate, decision_is_the_same_at_every_debug_level)
{
    std::mt19937 rng(20240601);
    std::vector<std::vector<sample>> rings = {
        level_ring(100.0, 1800.0, 5000),
        bent_ring(13, 10.0, 790.0, 14, 20.0, 820.0),
        bent_ring(10, -10.0, 790.0, 11, -20.0, 820.0),
        bent_ring(6, 3.0, 800.0, 7, 3.0, 900.0),
    };
    for (int i = 0; i < 8; ++i)
        rings.push_back(drifting(rng, 20 + i, -40.0 + 10 * i, 65536 * (i - 4)));
    std::vector<sample> same_second = drifting(rng, 16, 20.0, 0);
    same_second[9].arrival_s = same_second[8].arrival_s;
    rings.push_back(same_second);

    for (std::size_t k = 0; k < rings.size(); ++k) {
        SCOPED_TRACE(k);
        discipline_run quiet, loud;
        for (const sample& s : rings[k]) {
            std::string q, l;
            ASSERT_EQ(quiet.feed(s, false, &q), loud.feed(s, true, &l));
            // Quiet prints only the outcome line, the last of the loud lines.
            if (q.empty()) {
                EXPECT_TRUE(lines_starting(l, "# ").empty());
            } else {
                EXPECT_EQ(q, last_line(l) + "\n");
            }
            EXPECT_EQ(quiet.st.df.left, loud.st.df.left);
            EXPECT_EQ(quiet.st.df.right, loud.st.df.right);
            EXPECT_EQ(quiet.st.hulls.n_max, loud.st.hulls.n_max);
            EXPECT_EQ(quiet.st.hulls.n_min, loud.st.hulls.n_min);
        }
    }
}

// Equal arrival seconds divide by a zero time step: infinities and
// not-a-number slopes go through every comparison, and the call ends
// normally with one outcome line.
TEST(contemplate, equal_arrival_seconds_flow_through)
{
    std::vector<std::vector<sample>> rings;
    std::vector<sample> all_same = level_ring(5.0, 1000.0);
    for (sample& s : all_same)
        s.arrival_s = 77;
    rings.push_back(all_same);
    std::vector<sample> pairs = level_ring(5.0, 1000.0);
    for (std::size_t i = 1; i < pairs.size(); i += 2)
        pairs[i].arrival_s = pairs[i - 1].arrival_s;
    rings.push_back(pairs);
    std::vector<sample> newest_twice = level_ring(5.0, 1000.0);
    newest_twice[15].arrival_s = newest_twice[14].arrival_s;
    newest_twice[15].skew_us = 50.0;
    rings.push_back(newest_twice);

    for (std::size_t k = 0; k < rings.size(); ++k) {
        SCOPED_TRACE(k);
        for (const bool on : {false, true}) {
            discipline_run run;
            std::string out;
            const std::int32_t r = run.feed_all(rings[k], on, &out);
            const std::string last = last_line(out);
            const bool box = last.rfind("# box [", 0) == 0;
            EXPECT_TRUE(box || last == "# inconsistent") << last;
            EXPECT_EQ(lines_starting(out, "# ").size(), 1u);
            EXPECT_LE(r, freq_limit);
            EXPECT_GE(r, -freq_limit);
            EXPECT_GE(run.st.hulls.n_max, 1);
            EXPECT_LE(run.st.hulls.n_max, 15);
            EXPECT_GE(run.st.hulls.n_min, 1);
            EXPECT_LE(run.st.hulls.n_min, 15);
        }
    }
    // All at one second: every slope from the oldest is 0/0, so each hull is
    // one not-a-number line to the nearest (lowest) or the newest (highest)
    // slot, and no cross line passes a strict test.
    discipline_run run;
    std::string out;
    run.feed_all(all_same, true, &out);
    EXPECT_EQ(run.st.hulls.n_max, 15);
    EXPECT_TRUE(std::isnan(run.st.hulls.maxseg[1].slope_ppm));
    EXPECT_EQ(run.st.hulls.n_min, 1);
    EXPECT_TRUE(std::isnan(run.st.hulls.minseg[1].slope_ppm));
    EXPECT_EQ(last_line(out), "# inconsistent");
}

// On seeded random rings with strictly increasing arrival seconds the gift
// wrapping keeps the max-hull slopes rising and the min-hull slopes falling.
TEST(build_hulls, random_rings_keep_hull_slopes_monotone)
{
    const std::uint32_t seed = test_seed("phaselock random rings");
    RecordProperty("seed", static_cast<int>(seed & 0x7fffffff));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> gap(1, 1200);
    std::uniform_real_distribution<double> skew(-5000.0, 5000.0);
    std::uniform_real_distribution<double> bar(0.0, 3000.0);
    std::uniform_int_distribution<std::int32_t> freq(-16384000, 16384000);
    capture sink;
    for (int round = 0; round < 2000; ++round) {
        discipline_state st{};
        std::uint32_t t = static_cast<std::uint32_t>(rng());
        const std::int32_t f = freq(rng);
        for (int i = 0; i < ring_size; ++i) {
            t += gap(rng);
            contemplate(st, sink.tr(false), 800.0, t, round % 3 == 0 ? freq(rng) : f, skew(rng),
                        bar(rng));
        }
        const hull_set& h = st.hulls;
        for (int i = 2; i <= h.n_max; ++i)
            ASSERT_LE(h.maxseg[static_cast<std::size_t>(i - 1)].slope_ppm,
                      h.maxseg[static_cast<std::size_t>(i)].slope_ppm)
                << "seed " << seed << " round " << round << " line " << i;
        for (int i = 2; i <= h.n_min; ++i)
            ASSERT_GE(h.minseg[static_cast<std::size_t>(i - 1)].slope_ppm,
                      h.minseg[static_cast<std::size_t>(i)].slope_ppm)
                << "seed " << seed << " round " << round << " line " << i;
    }
}

// contemplate_data runs the process's own discipline on stdout with the
// shared debug and min_delay. Whatever earlier tests left in its ring, 16
// calls replace every slot, and the 16th then decides from these alone.
TEST(contemplate_data, decides_on_stdout_from_the_last_sixteen)
{
    const int saved_debug = debug;
    const double saved_min_delay = min_delay;
    debug = 0;
    min_delay = 300.0;   // 1300 - 300: half-width 1000 as in level_ring(100, 1800)
    const std::vector<sample> v = level_ring(100.0, 1300.0, 5000);
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
        contemplate_data(v[i].arrival_s, v[i].freq, v[i].skew_us, v[i].errorbar_us);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const std::int32_t r =
        contemplate_data(v[15].arrival_s, v[15].freq, v[15].skew_us, v[15].errorbar_us);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    debug = saved_debug;
    min_delay = saved_min_delay;
    EXPECT_EQ(r, 6029);
    EXPECT_EQ(out,
              "# box [( -0.222 , -900.0 )  ( 0.222 , 1100.0 )]  delta_f -0.016  computed_freq 6029\n");
}

// The report names what the newest call made of the ring: nothing while it
// fills, the cross lines' band for a decision (level ring: upper bounds at
// 100 + 1000, lower at 100 - 1000, cross slopes +-2000 us over 9000 s), and
// a count of the inconsistent ones.
TEST(contemplate, report_follows_the_newest_call)
{
    discipline_run run;
    const std::vector<sample> ring = level_ring(100.0, 1800.0, 5000);
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        (void)run.feed(ring[i], false);
    const decision_report& filling = run.st.report;
    EXPECT_EQ(filling.outcome, decision_outcome::none);
    EXPECT_EQ(filling.window, 15);
    EXPECT_EQ(filling.decisions, 0u);
    EXPECT_EQ(filling.freq, 5000);

    EXPECT_EQ(run.feed(ring.back(), false), 6029);
    const decision_report& r = run.st.report;
    EXPECT_EQ(r.outcome, decision_outcome::decided);
    EXPECT_EQ(r.arrival_s, ring.back().arrival_s);
    EXPECT_EQ(r.phase_low_us, -900.0);
    EXPECT_EQ(r.phase_high_us, 1100.0);
    EXPECT_EQ(r.slope_low_ppm, -2000.0 / 9000.0);
    EXPECT_EQ(r.slope_high_ppm, 2000.0 / 9000.0);
    EXPECT_EQ(r.window, 16);
    EXPECT_EQ(r.freq, 6029);
    EXPECT_EQ(r.decisions, 1u);
    EXPECT_EQ(r.inconsistent, 0u);

    discipline_run flat;
    (void)flat.feed_all(level_ring(100.0, 800.0, 777), false);
    EXPECT_EQ(flat.st.report.outcome, decision_outcome::inconsistent);
    EXPECT_EQ(flat.st.report.decisions, 1u);
    EXPECT_EQ(flat.st.report.inconsistent, 1u);
    EXPECT_EQ(flat.st.report.freq, 777);
}

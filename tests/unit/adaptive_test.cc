// SPDX-License-Identifier: BSD-2-Clause
// The adaptive discipline on rings small enough to work out by hand: each
// test starts from a zero state of its own, and the expected figures follow
// from the definitions (bars from the round trips, the lines through them,
// the pull), not from the code.
#include "adaptive_unit.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"

namespace {

constexpr std::int64_t day0_ms = std::int64_t{46375} * 86400000;   // 2026-12-20
constexpr std::int32_t one_ppm = 65536;

// One "# adaptive" decision line, read back.
struct fit_line {
    std::string kind;
    int window = -1;
    long span = -1;
    double phase = 0, phase_lo = 0, phase_hi = 0;
    double freq = 0, freq_lo = 0, freq_hi = 0;
    double pull = 0;
    long computed = 0;
};

fit_line read_fit(const std::string& line)
{
    fit_line f;
    std::istringstream in(line);
    std::string hash, word, tag;
    char bracket = 0;
    in >> hash >> word >> f.kind >> tag >> f.window >> tag >> f.span >> tag >> f.phase >> bracket >>
        f.phase_lo >> f.phase_hi >> bracket >> tag >> f.freq >> bracket >> f.freq_lo >>
        f.freq_hi >> bracket >> tag >> f.pull >> tag >> f.computed;
    EXPECT_EQ(hash + " " + word, "# adaptive") << line;
    return f;
}

// A discipline of its own, fed sample by sample; every line it printed.
struct run {
    adaptive_state st{};
    std::vector<std::string> lines;

    std::int32_t feed(const adaptive_sample& s)
    {
        capture c;
        const std::int32_t r = adaptive_decide(st, s, c.f);
        collect(c.text());
        return r;
    }
    std::int32_t hold(std::int64_t at_ms)
    {
        capture c;
        const std::int32_t r = adaptive_hold(st, at_ms, c.f);
        collect(c.text());
        return r;
    }
    void collect(const std::string& text)
    {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    fit_line last() const { return read_fit(lines.back()); }
};

// A sample t_s seconds after the start, with a round trip of 200 us unless
// told: the path's shortest, so that its bar is the floor alone once more
// than one sample tells the same shortest round trip.
adaptive_sample at(double t_s, double skew_us, std::int32_t freq = 0, double delay_us = 200.0)
{
    return {day0_ms + static_cast<std::int64_t>(t_s * 1000.0), freq, skew_us, delay_us, false};
}

}  // namespace

TEST(polygon, a_strip_cuts_a_parallelogram_and_the_centroid_is_its_middle)
{
    // The newest sample's bar, [-1, 1] at dt = 0, within +-1000 ppm.
    polygon p{};
    polygon spare{};
    start_polygon(p, strip{0.0, -1.0, 1.0});
    line_point low{}, high{};
    polygon_extent(p, low, high);
    EXPECT_EQ(low.a, -1.0);
    EXPECT_EQ(high.a, 1.0);
    EXPECT_EQ(low.b, -slope_bound_ppm);
    // 100 s earlier, 100 us lower: a - 100 b within [-101, -99]. The lines
    // left run from (a, b) = (-1, 0.98) to (1, 1.02): a parallelogram with
    // corners (-1, 0.98), (-1, 1), (1, 1.02), (1, 1), centred on (0, 1).
    const clip_result r = clip_strip(p, spare, strip{-100.0, -101.0, -99.0});
    ASSERT_EQ(r, clip_result::in_spare);
    const polygon& q = spare;
    EXPECT_EQ(q.n, 4);
    polygon_extent(q, low, high);
    EXPECT_DOUBLE_EQ(low.a, -1.0);
    EXPECT_DOUBLE_EQ(high.a, 1.0);
    EXPECT_NEAR(low.b, 0.98, 1e-12);
    EXPECT_NEAR(high.b, 1.02, 1e-12);
    const line_point c = polygon_centroid(q);
    EXPECT_NEAR(c.a, 0.0, 1e-12);
    EXPECT_NEAR(c.b, 1.0, 1e-12);
}

TEST(polygon, a_strip_beside_it_leaves_nothing_and_one_around_it_cuts_nothing)
{
    polygon p{};
    polygon spare{};
    start_polygon(p, strip{0.0, -1.0, 1.0});
    ASSERT_EQ(clip_strip(p, spare, strip{-100.0, -101.0, -99.0}), clip_result::in_spare);
    polygon q = spare;
    const int n = q.n;
    // 100 s before, at slope 0.98 to 1.02 and a of -1 to 1: a - 200 b lies
    // within [-205, -195]; a strip [-194, -190] misses it all.
    EXPECT_EQ(clip_strip(q, spare, strip{-200.0, -194.0, -190.0}), clip_result::empty);
    EXPECT_EQ(q.n, n);
    // [-210, -190] holds it whole.
    EXPECT_EQ(clip_strip(q, spare, strip{-200.0, -210.0, -190.0}), clip_result::in_place);
    EXPECT_EQ(q.n, n);
    // Slopes within [0.99, 1.5]: what is left runs from b = 0.99 to 1.02.
    ASSERT_EQ(clip_slope(q, spare, 0.99, 1.5), clip_result::in_spare);
    line_point low{}, high{};
    polygon_extent(spare, low, high);
    EXPECT_NEAR(low.b, 0.99, 1e-12);
    EXPECT_NEAR(high.b, 1.02, 1e-12);
}

TEST(estimate_path, shortest_round_trip_and_the_spread_above_it)
{
    adaptive_state st{};
    // One sample: its bar is half its whole round trip (plus the floor).
    run one;
    one.feed(at(0, 0, 0, 200.0));
    EXPECT_DOUBLE_EQ(estimate_path(one.st).floor_us, 1.0 + 100.0);
    // 210, 200, 230: the shortest is 200; the others lie 10 and 30 above
    // it, where for the sum of two delays sqrt(2) - 1 and sqrt(3) - 1 of
    // its own distance from the bottom are expected: twice 40 / 1.1463 is
    // the distance taken, 69.79, and half of it goes on every bar.
    run three;
    three.feed(at(0, 0, 0, 210.0));
    three.feed(at(64, 0, 0, 200.0));
    three.feed(at(128, 0, 0, 230.0));
    const path_estimate p = estimate_path(three.st);
    EXPECT_DOUBLE_EQ(p.min_delay_us, 200.0);
    EXPECT_NEAR(p.floor_us, 1.0 + 40.0 / (std::sqrt(2.0) - 1.0 + std::sqrt(3.0) - 1.0), 1e-9);
    // A bar is half the round trip beyond the shortest, plus that.
    EXPECT_NEAR(error_bar_us(p, 260.0), 30.0 + p.floor_us, 1e-9);
    EXPECT_NEAR(error_bar_us(p, 150.0), p.floor_us, 1e-9);   // below the shortest: the floor
    // -q given: its value is the shortest, and only the floor is added.
    adaptive_configure(st, {true, 150.0});
    EXPECT_DOUBLE_EQ(estimate_path(st).min_delay_us, 150.0);
    EXPECT_DOUBLE_EQ(estimate_path(st).floor_us, 1.0);
}

TEST(estimate_path, round_trips_all_longer_lately_tell_a_longer_path)
{
    run r;
    for (int k = 0; k < delay_history; ++k)
        r.feed(at(64.0 * k, 0, 0, 200.0));
    EXPECT_DOUBLE_EQ(estimate_path(r.st).min_delay_us, 200.0);
    for (int k = 0; k < recent_delays - 1; ++k)
        r.feed(at(64.0 * (delay_history + k), 0, 0, 1200.0));
    EXPECT_DOUBLE_EQ(estimate_path(r.st).min_delay_us, 200.0);   // one of the 16 is still short
    r.feed(at(64.0 * (delay_history + recent_delays), 0, 0, 1200.0));
    EXPECT_DOUBLE_EQ(estimate_path(r.st).min_delay_us, 1200.0);
}

TEST(adaptive_decide, two_samples_give_the_frequency_and_pull_the_phase_in_half_an_interval)
{
    run r;
    // Round trips of 200 us both: the shortest, with nothing above it, so
    // every bar is the 1 us floor once two samples agree on it. The first
    // alone: a bar of half its round trip, no frequency (the kernel's is 0,
    // which tells nothing), no pull.
    EXPECT_EQ(r.feed(at(0, 0.0)), 0);
    EXPECT_EQ(r.lines.back(),
              "# adaptive start window 1 span 0 phase 0.0 [-101.0 101.0] freq 0.0000 "
              "[0.0000 0.0000] pull 0.0000 computed_freq 0");
    // 100 s later the offset is 100 us: lines through [-1, 1] at 0 s and
    // [99, 101] at 100 s have slopes of 0.98 to 1.02 ppm, and the mean line
    // 1 ppm and a phase of 100 us now. That phase lies far outside the
    // band the samples allow (+-1 us), so it is pulled in over half an
    // interval, 50 s: 2 ppm more, 3 ppm in all.
    EXPECT_EQ(r.feed(at(100, 100.0)), 3 * one_ppm);
    const fit_line f = r.last();
    EXPECT_EQ(f.kind, "fit");
    EXPECT_EQ(f.window, 2);
    EXPECT_EQ(f.span, 100);
    EXPECT_NEAR(f.phase, 100.0, 0.05);
    EXPECT_NEAR(f.phase_lo, 99.0, 0.05);
    EXPECT_NEAR(f.phase_hi, 101.0, 0.05);
    EXPECT_NEAR(f.freq, 1.0, 1e-4);
    EXPECT_NEAR(f.freq_lo, 0.98, 1e-4);
    EXPECT_NEAR(f.freq_hi, 1.02, 1e-4);
    EXPECT_NEAR(f.pull, 2.0, 1e-4);
    EXPECT_EQ(f.computed, 3 * one_ppm);
    EXPECT_EQ(adaptive_pull_ends(r.st), day0_ms + 150000);
    const decision_report& rep = adaptive_report(r.st);
    EXPECT_EQ(rep.outcome, decision_outcome::decided);
    EXPECT_EQ(rep.window, 2);
    EXPECT_EQ(rep.freq, 3 * one_ppm);
    // Against the kernel's 0; the samples lie 100 s and 100 us apart on the
    // server's clock, so the lowest slope is 98 us over 100.0001 s.
    EXPECT_NEAR(rep.slope_low_ppm, 98.0 / 100.0001, 1e-9);
    EXPECT_NEAR(rep.phase_high_us, 101.0, 1e-9);
}

TEST(adaptive_decide, kernel_frequency_adds_to_the_phase_the_samples_see)
{
    // The kernel ran at 1 ppm and the offset still grew by 200 us in 100 s:
    // the clock needs 3 ppm. (Had the kernel's 1 ppm been taken off instead
    // of added, the samples would say 1 ppm.) The 1 ppm at start is believed
    // to +-0.01 ppm until the samples disagree, as they do here.
    run r;
    EXPECT_EQ(r.feed(at(0, 0.0, one_ppm)), one_ppm);
    EXPECT_NEAR(r.last().freq_lo, 0.99, 1e-9);
    EXPECT_NEAR(r.last().freq_hi, 1.01, 1e-9);
    // 3 ppm and a phase of 200 us, pulled in over 50 s: 4 ppm more.
    EXPECT_EQ(r.feed(at(100, 200.0, one_ppm)), 7 * one_ppm);
    EXPECT_NEAR(r.last().freq, 3.0, 1e-4);
    EXPECT_NEAR(r.last().phase, 200.0, 0.05);
}

TEST(adaptive_decide, a_kernel_frequency_believed_at_start_holds_while_the_samples_agree)
{
    // The kernel's 1 ppm at start, and an offset that stays put: the two
    // samples allow 0.98 to 1.02 ppm, the belief +-0.01 ppm (widened by
    // 1e-6 ppm a second since): 0.9899 to 1.0101, and nothing to pull.
    run r;
    r.feed(at(0, 0.0, one_ppm));
    EXPECT_EQ(r.feed(at(100, 0.0, one_ppm)), one_ppm);
    const fit_line f = r.last();
    EXPECT_NEAR(f.freq_lo, 0.9899, 1e-4);
    EXPECT_NEAR(f.freq_hi, 1.0101, 1e-4);
    EXPECT_NEAR(f.phase, 0.0, 0.05);
    EXPECT_NEAR(f.pull, 0.0, 1e-4);
}

TEST(adaptive_decide, a_pulled_phase_counts_true_seconds_not_the_local_clocks)
{
    // A clock that needs 0 ppm, half a second behind, pulled in at 500 ppm:
    // 1000 true seconds later it is right, and its own clock has counted
    // 1000.5 s. The kernel's 500 ppm added 500 ppm times 1000 s = 0.5 s (not
    // times 1000.5 s, 0.50025 s), and the samples are 1000 s apart on the
    // server's clock: the lines through them are level, within the two 1 us
    // bars over 1000 s (+-0.002 ppm).
    run r;
    r.feed(at(0, 500000.0, adaptive_freq_limit));
    r.feed(at(1000.5, 0.0, adaptive_freq_limit));
    const fit_line f = r.last();
    EXPECT_NEAR(f.freq, 0.0, 1e-4);
    EXPECT_NEAR(f.freq_lo, -0.002, 1e-4);
    EXPECT_NEAR(f.freq_hi, 0.002, 1e-4);
    EXPECT_NEAR(f.phase, 0.0, 0.05);
}

TEST(adaptive_hold, a_correction_ends_at_the_estimate_and_the_kernel_phase_splits_there)
{
    run r;
    r.feed(at(0, 0.0));
    r.feed(at(100, 100.0));   // 3 ppm until 150 s, as above
    // The correction ends: back to the 1 ppm the clock needs, said with the
    // time it ended.
    EXPECT_EQ(r.hold(day0_ms + 150000), one_ppm);
    EXPECT_EQ(r.lines.back(), "# adaptive hold 46375 00150.000 freq 1.0000 computed_freq 65536");
    EXPECT_EQ(adaptive_pull_ends(r.st), -1);
    EXPECT_EQ(adaptive_report(r.st).freq, one_ppm);
    // At 200 s: 50 s at 3 ppm and 50 s at 1 ppm took the 100 us out, so the
    // offset is 0. The kernel phase since 100 s is 3 * 50 + 1 * 50 = 200 us
    // (the sample's own frequency, 1 ppm, over the whole gap would give
    // 100 us, and a line that does not fit): the three lie on one line of
    // 1 ppm, with nothing to pull.
    EXPECT_EQ(r.feed(at(200, 0.0, one_ppm)), one_ppm);
    const fit_line f = r.last();
    EXPECT_EQ(f.window, 3);
    EXPECT_NEAR(f.freq, 1.0, 1e-4);
    EXPECT_NEAR(f.freq_lo, 0.99, 1e-4);   // two bars of 1 us, 200 s apart
    EXPECT_NEAR(f.freq_hi, 1.01, 1e-4);
    EXPECT_NEAR(f.phase, 0.0, 0.05);
    // Nothing in progress: a hold changes nothing and prints nothing.
    const std::size_t lines = r.lines.size();
    r.feed(at(300, 0.0, one_ppm));
    EXPECT_EQ(r.hold(day0_ms + 9999999), one_ppm);
    EXPECT_EQ(r.lines.size(), lines + 1);
}

TEST(adaptive_decide, the_oldest_samples_are_dropped_until_one_line_explains_the_rest)
{
    // The clock needs 1 ppm; the first sample lies 50 us off that line,
    // far outside its 1 us bar. Each window keeps the newest samples that
    // one line still passes through: two, then three, then four.
    run r;
    r.feed(at(0, 50.0));
    r.feed(at(100, 100.0));
    EXPECT_EQ(r.last().window, 2);   // two samples: always one line
    const std::vector<int> want = {2, 3, 4};
    for (std::size_t k = 0; k < want.size(); ++k) {
        const double t = 200.0 + 100.0 * static_cast<double>(k);
        r.feed(at(t, t));
        EXPECT_EQ(r.last().window, want[k]) << "at " << t << " s";
        EXPECT_NEAR(r.last().freq, 1.0, 0.011);
    }
}

TEST(adaptive_decide, a_lone_outlier_is_set_aside_and_then_left_out)
{
    // Six samples on a line of 1 ppm, then one 50 us off it: it breaks the
    // window down to two, so it is set aside and the decision stands on
    // the six before it; the next sample agrees with those six, so the
    // outlier is left out for good and the window holds seven.
    run r;
    for (int k = 0; k < 6; ++k)
        r.feed(at(100.0 * k, 100.0 * k));
    EXPECT_EQ(r.last().window, 6);
    r.feed(at(600, 650.0));
    EXPECT_EQ(r.last().kind, "aside");
    EXPECT_EQ(r.last().window, 6);
    EXPECT_NEAR(r.last().phase, 600.0, 1.0);   // the line at 600 s, not the sample
    r.feed(at(700, 700.0));
    EXPECT_EQ(r.last().kind, "fit");
    EXPECT_EQ(r.last().window, 7);
    EXPECT_NEAR(r.last().phase, 700.0, 1.0);
}

TEST(adaptive_decide, a_phase_step_starts_the_window_again_and_keeps_the_frequency)
{
    // Six samples on a line of 1 ppm, then two that agree with each other,
    // 50 us above it: the phase stepped. The window starts at the first of
    // the two; the frequency found before is believed as long as the new
    // samples agree with it, and the 50 us are pulled in.
    run r;
    for (int k = 0; k < 6; ++k)
        r.feed(at(100.0 * k, 100.0 * k));
    r.feed(at(600, 650.0));
    EXPECT_EQ(r.last().kind, "aside");
    r.feed(at(700, 750.0));
    const fit_line f = r.last();
    EXPECT_EQ(f.kind, "fit");
    EXPECT_EQ(f.window, 2);
    EXPECT_NEAR(f.phase, 750.0, 1.0);
    EXPECT_NEAR(f.freq, 1.0, 0.011);
    EXPECT_GT(f.pull, 0.0);
}

TEST(adaptive_decide, a_popcorn_spike_does_not_move_the_lines)
{
    // Ten replies at the shortest round trip, 200 us, on a line of 2 ppm;
    // their bars are the 1 us floor. A reply delayed by 30 ms one way errs by
    // up to 15 ms, and its bar says so: 15 ms and the floor. Whatever its
    // offset within that, its strip holds every line the others allow, and
    // cuts nothing.
    run r;
    for (int k = 0; k < 10; ++k)
        r.feed(at(64.0 * k, 128.0 * k));
    const path_estimate path = estimate_path(r.st);
    EXPECT_NEAR(error_bar_us(path, 30200.0), 15000.0 + path.floor_us, 1e-9);
    polygon p{};
    polygon spare{};
    start_polygon(p, strip{0.0, -1.0, 1.0});
    ASSERT_EQ(clip_strip(p, spare, strip{-64.0, -129.0, -127.0}), clip_result::in_spare);
    const polygon before = spare;
    polygon q = spare;
    const double spike_us = -128.0 + 14000.0;   // 14 ms off the line, within its bar
    EXPECT_EQ(clip_strip(q, spare, strip{-64.0, spike_us - 15001.0, spike_us + 15001.0}),
              clip_result::in_place);
    ASSERT_EQ(q.n, before.n);
    for (int i = 0; i < q.n; ++i) {
        EXPECT_EQ(q.v[static_cast<std::size_t>(i)].a, before.v[static_cast<std::size_t>(i)].a);
        EXPECT_EQ(q.v[static_cast<std::size_t>(i)].b, before.v[static_cast<std::size_t>(i)].b);
    }
}

TEST(adaptive_decide, a_frequency_that_changes_within_the_bars_shrinks_the_window)
{
    // -q 200 and round trips of 1200 us: every bar is 500 us and the floor.
    // 32 samples 64 s apart on a flat line, then the clock starts to need
    // 1 ppm: 16 samples rising by 64 us each. A line still passes within
    // 500 us of all 48 (one of 0.4 ppm through the middle of the bend), so
    // no sample is dropped for disagreeing; but the lines through the
    // whole window lag the bend and miss each next sample by more and
    // more, while those through the newest 4 or 8 lie on the new line and
    // miss nothing once it spans them. So a short window decides, and its
    // frequency is the new one: the lines through samples on one line,
    // with equal bars, lie symmetric about it.
    run r;
    adaptive_configure(r.st, adaptive_settings{true, 200.0});
    for (int k = 0; k < 32; ++k)
        r.feed(at(64.0 * k, 0.0, 0, 1200.0));
    EXPECT_NEAR(r.last().freq, 0.0, 1e-3);   // whichever window: all lie on the line
    for (int j = 1; j <= 16; ++j)
        r.feed(at(64.0 * (31 + j), 64.0 * j, 0, 1200.0));
    EXPECT_LE(r.last().window, 8);
    EXPECT_NEAR(r.last().freq, 1.0, 0.05);
}

TEST(adaptive_decide, a_phase_beyond_the_kernels_reach_is_pulled_at_500_ppm_until_it_is_in)
{
    // Half a second off, on a clock that needs 1 ppm: 500 ppm is the most
    // the kernel takes, so 499 ppm of pull, for 500000 / 499 s.
    run r;
    r.feed(at(0, 500000.0));
    EXPECT_EQ(r.feed(at(100, 500100.0)), adaptive_freq_limit);
    EXPECT_NEAR(r.last().pull, 500100.0 / 50.0, 1.0);   // asked for; the kernel stops it at 500
    const std::int64_t lasts = adaptive_pull_ends(r.st) - (day0_ms + 100000);
    EXPECT_NEAR(static_cast<double>(lasts), 500100.0 / 499.0 * 1000.0, 2.0);
}

TEST(adaptive_decide, a_stepped_clock_starts_the_window_after_the_step)
{
    // With -s the clock was set from this reply: its offset is no more. The
    // window starts with the next sample, the frequency found is kept.
    run r;
    for (int k = 0; k < 4; ++k)
        r.feed(at(100.0 * k, 100.0 * k));
    adaptive_sample s = at(400, 50000.0);
    s.stepped = true;
    EXPECT_EQ(r.feed(s), one_ppm);   // the frequency alone: nothing to pull
    EXPECT_EQ(r.last().kind, "step");
    EXPECT_EQ(r.last().window, 0);
    r.feed(at(500, 3.0));
    EXPECT_EQ(r.last().kind, "start");
    EXPECT_EQ(r.last().window, 1);
    EXPECT_NEAR(r.last().freq, 1.0, 0.011);
}

TEST(adaptive_decide, samples_out_of_time_order_start_the_window_again)
{
    run r;
    for (int k = 0; k < 4; ++k)
        r.feed(at(100.0 * k, 100.0 * k));
    r.feed(at(250, 250.0));   // earlier than the one before
    EXPECT_EQ(r.last().window, 1);
    r.feed(at(350, 350.0));
    EXPECT_EQ(r.last().window, 2);
}

TEST(adaptive_decide, no_measurement_changes_nothing)
{
    run r;
    r.feed(at(0, 0.0));
    r.feed(at(100, 100.0));
    const std::int32_t before = adaptive_report(r.st).freq;
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 1e300};
    for (double v : bad) {
        EXPECT_EQ(r.feed(at(200, v, 12345)), 12345);
        EXPECT_EQ(r.lines.back(), "# adaptive ignored");
        adaptive_sample s = at(200, 0.0, 12345);
        s.delay_us = v;
        EXPECT_EQ(r.feed(s), 12345);
        EXPECT_EQ(r.lines.back(), "# adaptive ignored");
    }
    EXPECT_EQ(adaptive_report(r.st).freq, before);
    EXPECT_EQ(r.st.count, 2);
}

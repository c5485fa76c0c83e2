// SPDX-License-Identifier: BSD-2-Clause
// Reading measurement lines: the fast field reader must give exactly what
// sscanf with "%d %f %f %f %lf %f %d" gives, for every input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "discipline.h"
#include "replay.h"
#include "seed.h"

namespace {

// Floats are compared by their bytes, because == would let 0.0 pass for -0.0 and would call a NaN
// different from itself. Each member is compared alone, so padding in the struct can't make a
// difference.
bool same_bits(const line_fields& a, const line_fields& b)
{
    return a.day == b.day && std::memcmp(&a.second, &b.second, sizeof(float)) == 0 &&
           std::memcmp(&a.elapsed, &b.elapsed, sizeof(float)) == 0 &&
           std::memcmp(&a.stall, &b.stall, sizeof(float)) == 0 &&
           std::memcmp(&a.skew, &b.skew, sizeof(double)) == 0 &&
           std::memcmp(&a.dispersion, &b.dispersion, sizeof(float)) == 0 && a.freq == b.freq;
}

// The verdict must match first: true exactly when sscanf converts all seven fields. A failing
// ASSERT returns from this helper only, so a caller that loops goes on unless it asks
// HasFatalFailure.
void expect_like_sscanf(const std::string& line)
{
    line_fields fast;
    line_fields slow;
    const bool got = scan_measurement(line.c_str(), fast);
    const bool want = std::sscanf(line.c_str(), "%d %f %f %f %lf %f %d", &slow.day, &slow.second,
                                  &slow.elapsed, &slow.stall, &slow.skew, &slow.dispersion,
                                  &slow.freq) == 7;
    ASSERT_EQ(got, want) << line;
    // After a short line sscanf has left the later fields of slow unwritten, so there is nothing
    // to compare.
    if (want) {
        ASSERT_TRUE(same_bits(fast, slow)) << line;
    }
}

}  // namespace

TEST(scan_measurement, agrees_with_sscanf_on_chosen_lines)
{
    // Some rows are accepted although they look malformed. In "1..2" the first %f takes "1." and
    // the next takes ".2", so that line has its seven fields and freq is 1, not 7. "7x" at the end
    // gives 7, but "1x" stops the scan at the x after two fields. 16777217 lies exactly between
    // the floats 16777216 and 16777218, where the rounding is easiest to get wrong.
    const char* lines[] = {
        "46375 00000.138    1678.3     22.5    1916.0    264.9  -1245184\n",
        "46375 86399.999    1500.0     40.0   50000.0    300.0     65536",
        "1 2 3 4 5 6 7",
        "+1 +2. -.5 .5 -0 -0.0 -7",
        "46375 16777217 16777219 0.1 0.1 33554435 1",     // float midpoints: left to sscanf
        "46375 1e3 2E-2 0x10 inf nan 3",                  // forms only sscanf reads
        "999999999 1 1 1 1 1 1234567890",                 // ten digits
        "46375 1 1 1 1 1 99999999999",                    // beyond the int range
        "46375 1234567890123456 1 1 1 1 1",               // sixteen digits
        "46375\t1\v2\f3\r4 5 6 trailing words",
        "46375 1 1 1 1 1",                                // six fields
        "46375 1 1 1 1 1 x",
        "46375 1 1 1 1 1 7x",                             // text right after a number
        "46375 1x 1 1 1 1 7",
        "46375 1..2 1 1 1 1 7",
        "- 1 1 1 1 1 1",
        "",
        "   ",
        "# box [( -0.249 , -1430.9 )  ( 0.315 , 1256.7 )]  delta_f 0.004  computed_freq 1",
        "46375 09600.166  rejected packet: ORG!=sent",
        " day   second     elapsed    stall     skew  dispersion  freq",
    };
    for (const char* l : lines)
        expect_like_sscanf(l);
}

TEST(scan_measurement, agrees_with_sscanf_on_random_lines)
{
    std::mt19937 rng(test_seed("random measurement lines"));
    std::uniform_int_distribution<int> digits(0, 9), len(0, 17), pick(0, 9);
    // Makes numbers that are often odd on purpose: a sign in one of ten, an exponent in one of
    // ten, and up to 17 digits.
    auto number = [&](bool point) {
        std::string s;
        if (pick(rng) == 0)
            s += pick(rng) < 5 ? '-' : '+';
        // Zero digits is allowed and can leave an empty field, a bare sign or a bare exponent, so
        // the lines sscanf refuses are covered too.
        const int n = len(rng);
        // With three digits, 0 gives ".123", 2 gives "12.3", and 3 is never reached by the loop,
        // so no point is written. The -1 for whole numbers never matches either.
        const int at = point ? std::uniform_int_distribution<int>(0, n)(rng) : -1;
        for (int i = 0; i < n; ++i) {
            if (i == at)
                s += '.';
            s += static_cast<char>('0' + digits(rng));
        }
        // The exponent runs from -5 to 4. Whole numbers get one too: %d stops at the "e", and when
        // that is the first field the following %f fails on it.
        if (pick(rng) == 0)
            s += "e" + std::to_string(digits(rng) - 5);
        return s;
    };
    for (int i = 0; i < 200000; ++i) {
        std::string line = number(false);
        for (int f = 0; f < 5; ++f)
            line += std::string(static_cast<std::size_t>(1 + pick(rng) % 3), ' ') + number(true);
        // Two lines in ten end without a newline, as the last line of a file may.
        line += "  " + number(false) + (pick(rng) < 8 ? "\n" : "");
        expect_like_sscanf(line);
        // Stops at the first mismatch, which would otherwise be followed by a report for every
        // later line that differs.
        if (HasFatalFailure())
            return;
    }
}

namespace {

// Every "# box" and "# inconsistent" line of a text, in order.
std::vector<std::string> outcome_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // For a last line without a newline end is npos, and substr cuts the huge count down to
        // what is left.
        const std::string line = text.substr(at, end - at);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (line.rfind("# ", 0) == 0)
            out.push_back(line);
        // npos + 1 would wrap to 0 and start the text over for ever.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

}  // namespace

TEST(replay_line, feeds_the_discipline_the_corrected_samples)
{
    // The example log, replayed, against the same samples corrected by hand
    // and handed to the discipline directly.
    std::FILE* log = std::fopen(VLK_SOURCE_DIR "/examples/measurements.log", "r");
    ASSERT_NE(log, nullptr);
    std::vector<std::string> lines;
    char buf[128];
    while (std::fgets(buf, sizeof buf, log) != nullptr)
        lines.emplace_back(buf);
    std::fclose(log);
    // A log cut short would make the comparison below prove little.
    ASSERT_GT(lines.size(), 100u);

    capture replayed;
    // One state serves all the lines, since each correction builds on the ones before it.
    replay_state st;
    discipline_state ds{};
    for (const std::string& l : lines)
        ASSERT_TRUE(replay_line(st, ds, l.c_str(), l.size(), replayed.f));

    capture direct;
    discipline_state ds2{};
    std::int32_t sim_freq = 0;
    double phase = 0;
    std::uint32_t prev = 0;
    for (const std::string& l : lines) {
        int day = 0, freq = 0;
        float sec = 0, elapsed = 0, stall = 0, disp = 0;
        double skew = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "%d %f %f %f %lf %f %d", &day, &sec, &elapsed, &stall,
                              &skew, &disp, &freq), 7);
        // Day 46375 gives 4006800000 seconds, which fits 32 bits only unsigned. The cast drops the
        // fraction of the second.
        const std::uint32_t t = static_cast<std::uint32_t>(day) * 86400u +
                                static_cast<std::uint32_t>(sec);
        // Starting from the logged frequency makes the first difference zero, so the large t - 0
        // adds nothing to the phase.
        if (prev == 0)
            sim_freq = freq;
        // The simulated clock drifts from the logged one by their frequency difference, and the
        // drift adds up over the run. If the logged value is 65536 higher for 1500 s, phase grows
        // by 1500. This must come before prev and sim_freq are replaced, as it needs the values in
        // force since the last sample.
        phase += static_cast<double>(freq - sim_freq) * static_cast<double>(t - prev) / 65536.0;
        prev = t;
        // The returned frequency is the one the simulated clock runs at until the next line.
        sim_freq = contemplate(ds2, trace{direct.f, false}, min_delay, t, sim_freq, skew + phase,
                               static_cast<double>(elapsed + disp));
    }
    const auto a = outcome_lines(replayed.text());
    EXPECT_EQ(a, outcome_lines(direct.text()));
    // Keeps the equality above from passing on two empty lists.
    EXPECT_GT(a.size(), 100u);
    // The outcome lines are text, so the final frequency is compared as a number as well.
    EXPECT_EQ(st.fake_freq, sim_freq);
}

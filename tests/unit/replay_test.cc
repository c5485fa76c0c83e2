// Reading measurement lines: the fast field reader must give exactly what
// sscanf with "%d %f %f %f %lf %f %d" gives, for every input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "replay.h"

namespace {

bool same_bits(const line_fields& a, const line_fields& b)
{
    return a.day == b.day && std::memcmp(&a.second, &b.second, sizeof(float)) == 0 &&
           std::memcmp(&a.elapsed, &b.elapsed, sizeof(float)) == 0 &&
           std::memcmp(&a.stall, &b.stall, sizeof(float)) == 0 &&
           std::memcmp(&a.skew, &b.skew, sizeof(double)) == 0 &&
           std::memcmp(&a.dispersion, &b.dispersion, sizeof(float)) == 0 && a.freq == b.freq;
}

void expect_like_sscanf(const std::string& line)
{
    line_fields fast;
    line_fields slow;
    const bool got = scan_measurement(line.c_str(), fast);
    const bool want = std::sscanf(line.c_str(), "%d %f %f %f %lf %f %d", &slow.day, &slow.second,
                                  &slow.elapsed, &slow.stall, &slow.skew, &slow.dispersion,
                                  &slow.freq) == 7;
    ASSERT_EQ(got, want) << line;
    if (want) {
        ASSERT_TRUE(same_bits(fast, slow)) << line;
    }
}

}  // namespace

TEST(scan_measurement, agrees_with_sscanf_on_chosen_lines)
{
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
    const auto seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> digits(0, 9), len(0, 17), pick(0, 9);
    auto number = [&](bool point) {
        std::string s;
        if (pick(rng) == 0)
            s += pick(rng) < 5 ? '-' : '+';
        const int n = len(rng);
        const int at = point ? std::uniform_int_distribution<int>(0, n)(rng) : -1;
        for (int i = 0; i < n; ++i) {
            if (i == at)
                s += '.';
            s += static_cast<char>('0' + digits(rng));
        }
        if (pick(rng) == 0)
            s += "e" + std::to_string(digits(rng) - 5);
        return s;
    };
    for (int i = 0; i < 200000; ++i) {
        std::string line = number(false);
        for (int f = 0; f < 5; ++f)
            line += std::string(static_cast<std::size_t>(1 + pick(rng) % 3), ' ') + number(true);
        line += "  " + number(false) + (pick(rng) < 8 ? "\n" : "");
        expect_like_sscanf(line);
        if (HasFatalFailure())
            return;
    }
}

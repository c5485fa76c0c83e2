// SPDX-License-Identifier: BSD-2-Clause
// The step at start of -b: which of the first replies step the clock, hold
// a reply back or leave it to the discipline; the spacing of the first
// requests; and, through the evaluation, what is stepped, told and fed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot_step.h"
#include "capture.h"
#include "evaluate.h"
#include "fake_kernel.h"
#include "phaselock.h"
#include "reply_builder.h"

namespace {

constexpr std::int32_t limit = 1000000;   // -b 1000000: one second

std::string verdicts(std::int32_t limit_us, const std::vector<double>& skews,
                     const std::vector<bool>& clock_set = {})
{
    boot_check b;
    std::string out;
    for (std::size_t i = 0; i < skews.size(); ++i) {
        const bool set = i < clock_set.size() && clock_set[i];
        switch (judge_boot(b, limit_us, skews[i], set)) {
        case boot_verdict::go_on: out += 'g'; break;
        case boot_verdict::hold: out += 'h'; break;
        case boot_verdict::step: out += 's'; break;
        case boot_verdict::give_up: out += 'x'; break;
        }
    }
    return out;
}

}  // namespace

TEST(judge_boot, steps_only_when_two_replies_in_a_row_agree)
{
    // g: go on as usual, h: held back, s: step, x: no step, given up.
    struct {
        const char* what;
        std::int32_t limit_us;
        std::vector<double> skews;   // us, server minus ours
        const char* want;
    } cases[] = {
        {"no -b: nothing is checked", 0, {5e9, 5e9, 5e9}, "ggg"},
        {"a negative limit is no check", -5, {5e9, 5e9}, "gg"},
        {"a first reply within the limit ends the check", limit, {999999.0, 5e9, 5e9}, "ggg"},
        {"exactly the limit is within it", limit, {-1000000.0, 5e9}, "gg"},
        {"two replies an hour ahead agree", limit, {3.6e9, 3.6e9 + 2000.0, 7.0}, "hsg"},
        {"and an hour behind", limit, {-3.6e9, -3.6e9 + 999999.0, -3.6e9}, "hsg"},
        {"a stray reply, then a sound one", limit, {3.6e9, 12.0, 3.6e9, 3.6e9}, "hggg"},
        {"opposite sides do not agree", limit, {2e6, -2e6, -2.5e6}, "hhs"},
        {"the second and third agree", limit, {9e9, 2e6, 2.9e6, 5e9}, "hhsg"},
        {"just beyond the limit apart is no agreement", limit, {2e6, 3000000.5, 6e6}, "hhx"},
        {"three that disagree: given up", limit, {2e6, 4e6, 6e6, 2e6, 2e6}, "hhxgg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verdicts(c.limit_us, c.skews), c.want);
    }
}

TEST(judge_boot, a_clock_set_by_dash_s_ends_the_check)
{
    EXPECT_EQ(verdicts(limit, {5e9, 5e9, 5e9}, {true}), "ggg");
    EXPECT_EQ(verdicts(limit, {5e9, 5e9, 5e9}, {false, true}), "hgg");
}

TEST(next_request_us, two_seconds_apart_while_the_check_waits)
{
    probe_config cfg;
    cfg.interval = 600;
    cfg.boot_step = limit;
    boot_check open;
    boot_check done;
    done.done = true;
    struct {
        const char* what;
        std::int32_t probe_count, interval, boot_step;
        const boot_check* b;
        std::int32_t sent;
        std::int64_t want_us;
    } cases[] = {
        {"first request", 0, 600, limit, &open, 1, 2000000},
        {"third", 0, 600, limit, &open, 3, 2000000},
        {"the fourth is the last early one", 0, 600, limit, &open, 4, 600000000},
        {"the check is over", 0, 600, limit, &done, 1, 600000000},
        {"no -b", 0, 600, 0, &open, 1, 600000000},
        {"the count's last request waits the interval", 2, 600, limit, &open, 2, 600000000},
        {"before the count's last", 2, 600, limit, &open, 1, 2000000},
        {"a shorter interval is kept", 0, 1, limit, &open, 1, 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.probe_count = c.probe_count;
        cfg.interval = c.interval;
        cfg.boot_step = c.boot_step;
        EXPECT_EQ(next_request_us(cfg, *c.b, c.sent), c.want_us);
    }
}

namespace {

constexpr ntp_stamp sent{3913056000u, 0};

class boot_evaluate : public ::testing::Test {
protected:
    probe_config cfg;
    capture out;
    capture err;
    run_notes notes;
    void SetUp() override
    {
        reset_fake();
        debug = 0;
        cfg.boot_step = limit;
        cfg.live = 1;
        cfg.cross_check = 0;
        notes.err = err.f;
    }
    void TearDown() override { debug = 0; }
    // A reply that puts the clock skew_s off, arriving at second `at` (its
    // own second, so that the discipline's report tells whether it was fed).
    bool reply_at(std::uint32_t at, double skew_s)
    {
        const ntp_stamp arrival{sent.seconds + at, 0};
        reply r;
        r.originate = {arrival.seconds - 1, 0};   // a round trip of one second
        const auto server = static_cast<std::uint32_t>(static_cast<std::int64_t>(arrival.seconds) +
                                                       static_cast<std::int64_t>(skew_s));
        r.receive = {server - 1, 2147483648u};
        r.transmit = {server - 1, 2147483648u};
        std::int32_t slop = 0;
        const pending_request req{sent, sent, true};
        return evaluate_reply(r.bytes(), arrival, req, cfg, out.f, notes, slop);
    }
};

}  // namespace

TEST_F(boot_evaluate, steps_by_the_offset_and_keeps_both_replies_from_the_discipline)
{
    // Replies at +1000 s and +1002 s that put the clock an hour behind:
    // a round trip of 1 s, the server's receive and transmit at its middle.
    ASSERT_TRUE(reply_at(1000, 3600));
    EXPECT_NE(contemplate_report().arrival_s, sent.seconds + 1000);   // held back
    ASSERT_TRUE(reply_at(1002, 3600));
    EXPECT_NE(contemplate_report().arrival_s, sent.seconds + 1002);   // stepped on
    ASSERT_EQ(fake.n_steps, 1u);
    EXPECT_EQ(fake.steps[0], 3600000000000);
    EXPECT_EQ(err.text(), "vorlok: clock stepped by +3600.000000 s at start: two replies agree "
                          "that it was more than 1.000000 s off\n");
    // From then on every reply is the discipline's.
    ASSERT_TRUE(reply_at(1004, 0));
    EXPECT_EQ(contemplate_report().arrival_s, sent.seconds + 1004);
    EXPECT_EQ(fake.n_steps, 1u);
    // Every reply printed its measurement line, offsets as measured.
    const std::string text = out.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find(" 3600000000.0 "), std::string::npos) << text;
}

TEST_F(boot_evaluate, debug_shows_the_time_set_and_a_disagreement_is_told)
{
    debug = 1;
    fake.now = {3913059600u, 0};
    ASSERT_TRUE(reply_at(2000, -7200));
    ASSERT_TRUE(reply_at(2002, -7200));
    EXPECT_NE(out.text().find("set time to 1704063600.000000000\n"), std::string::npos)
        << out.text();
    debug = 0;
    boot_check fresh;
    notes.boot = fresh;
    capture err2;
    notes.err = err2.f;
    ASSERT_TRUE(reply_at(3000, 10));
    ASSERT_TRUE(reply_at(3002, 20));
    ASSERT_TRUE(reply_at(3004, 30));
    EXPECT_EQ(contemplate_report().arrival_s, sent.seconds + 3004);   // given up: fed
    EXPECT_EQ(err2.text(), "vorlok: no step at start: the first 3 replies put the clock more "
                           "than 1.000000 s off, and no two in a row agree within that\n");
    EXPECT_EQ(fake.n_steps, 1u);
}

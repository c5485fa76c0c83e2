// SPDX-License-Identifier: BSD-2-Clause
// Looking a silent server's name up again: the schedule of the lookups, which
// runs have it at all, and what a lookup does to the socket and says.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "fake_socket.h"
#include "messages.h"
#include "relookup.h"

namespace {

// The silent intervals (counted from the last accepted reply) at whose end
// a schedule for this interval looks the name up, over the first `span`
// intervals, when no lookup ever brings another address.
std::vector<std::int32_t> lookups_while_silent(std::int32_t interval_s, int span)
{
    probe_config cfg;
    cfg.hostname = "pool.example.net";
    cfg.interval = interval_s;
    relookup_schedule s = start_relookup(cfg);
    std::vector<std::int32_t> at;
    for (int k = 1; k <= span; ++k) {
        if (interval_ended(s)) {
            at.push_back(k);
            lookup_done(s, lookup_outcome::stayed);
        }
    }
    return at;
}

datagram_source v4(std::uint8_t last)
{
    datagram_source s = ipv4_server();   // 127.0.0.1 port 123
    reinterpret_cast<std::uint8_t*>(&s.addr_be)[3] = last;
    return s;
}

}  // namespace

TEST(relookup_schedule, waits_double_up_to_an_hour)
{
    struct {
        std::int32_t interval_s;
        std::vector<std::int32_t> at;   // by hand: 8, then waits of 16, 32, ... up to the cap
    } cases[] = {
        // The shortest repeating interval: the cap is 240 intervals (an hour).
        {15, {8, 24, 56, 120, 248, 488, 728}},
        // 64 s: 3600 / 64 = 56.25, so the cap is 57 intervals.
        {64, {8, 24, 56, 113, 170, 227}},
        // 400 s: the cap is 9 intervals, so the first doubling already meets it.
        {400, {8, 17, 26, 35}},
        // The default 600 s: an hour is fewer than 8 intervals, and the
        // wait stays at 8 (80 minutes).
        {600, {8, 16, 24, 32, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval_s);
        const std::int32_t span = c.at.back();
        EXPECT_EQ(lookups_while_silent(c.interval_s, span), c.at);
    }
}

TEST(relookup_schedule, an_accepted_reply_starts_everything_again)
{
    probe_config cfg;
    cfg.hostname = "pool.example.net";
    cfg.interval = 15;
    relookup_schedule s = start_relookup(cfg);
    ASSERT_TRUE(s.on);
    // Seven silent intervals, then one answered: the count starts again.
    for (int k = 0; k < 7; ++k)
        EXPECT_FALSE(interval_ended(s));
    reply_accepted(s);
    EXPECT_FALSE(interval_ended(s));
    for (int k = 0; k < 7; ++k)
        EXPECT_FALSE(interval_ended(s));
    EXPECT_TRUE(interval_ended(s));   // the eighth in a row
    lookup_done(s, lookup_outcome::stayed);
    // The wait has doubled; a reply takes it back to the first wait.
    for (int k = 0; k < 15; ++k)
        EXPECT_FALSE(interval_ended(s));
    reply_accepted(s);
    EXPECT_FALSE(interval_ended(s));
    int silent = 0;
    while (!interval_ended(s) && silent < 100)
        ++silent;
    EXPECT_EQ(silent + 1, first_relookup_wait);
}

TEST(relookup_schedule, a_new_server_gets_a_full_first_wait)
{
    probe_config cfg;
    cfg.hostname = "pool.example.net";
    cfg.interval = 15;
    relookup_schedule s = start_relookup(cfg);
    int k = 0;
    int lookups = 0;
    // Two lookups that found nothing new (at 8 and 24), then one that moved (at 56).
    for (; lookups < 3 && k < 1000; ++k) {
        if (interval_ended(s)) {
            ++lookups;
            lookup_done(s, lookups < 3 ? lookup_outcome::stayed : lookup_outcome::moved);
        }
    }
    EXPECT_EQ(k, 56);
    // The new server is as silent: asked about after 8 intervals, not 64.
    int silent = 1;
    while (!interval_ended(s) && silent < 100)
        ++silent;
    EXPECT_EQ(silent, 8);
}

TEST(start_relookup, only_a_name_in_a_run_without_a_count)
{
    struct {
        const char* host;
        std::int32_t count;
        bool on;
    } cases[] = {
        {"pool.ntp.org", 0, true},
        {"pool.ntp.org", 5, false},     // -c: exactly as it always was
        {"pool.ntp.org", -1, false},
        {"192.0.2.1", 0, false},        // an address is never looked up
        {"127.1", 0, false},
        {"::1", 0, false},
        {"[fe80::1%eth0]", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " -c " + std::to_string(c.count));
        probe_config cfg;
        cfg.hostname = c.host;
        cfg.probe_count = c.count;
        cfg.interval = 15;
        relookup_schedule s = start_relookup(cfg);
        EXPECT_EQ(s.on, c.on);
        bool looked = false;
        for (int k = 0; k < 500; ++k)
            looked = interval_ended(s) || looked;
        EXPECT_EQ(looked, c.on);
    }
}

class follow_name_run : public ::testing::Test {
protected:
    probe_config cfg;
    relookup_schedule sched;
    datagram_source server = v4(1);
    capture err;
    int sock = 3;
    void SetUp() override
    {
        net = fake_net{};
        cfg.hostname = "pool.example.net";
        cfg.interval = 15;
        sched = start_relookup(cfg);
    }
    // Ends silent intervals until the schedule has looked the name up once.
    void silent_until_lookup()
    {
        const std::size_t before = net.lookup_at.size();
        for (int k = 0; k < 1000 && net.lookup_at.size() == before; ++k)
            follow_name(sock, cfg, sched, server, err.f);
    }
};

TEST_F(follow_name_run, another_address_becomes_the_server_and_is_told)
{
    net.lookups = {{true, v4(2)}};
    silent_until_lookup();
    ASSERT_EQ(net.connects.size(), 1u);
    EXPECT_TRUE(same_host(net.connects[0], v4(2)));
    EXPECT_TRUE(same_host(server, v4(2)));   // the sender check follows
    EXPECT_EQ(err.text(),
              "vorlok: pool.example.net moved from 127.0.0.1 to 127.0.0.2 "
              "(no reply for 8 intervals)\n");
}

TEST_F(follow_name_run, the_same_address_changes_nothing_and_says_nothing)
{
    net.lookups = {{true, v4(1)}, {false, {}, "Host name lookup failure"}};
    silent_until_lookup();
    EXPECT_TRUE(net.connects.empty());
    EXPECT_EQ(err.text(), "");
    silent_until_lookup();   // 16 intervals later
    EXPECT_TRUE(same_host(server, v4(1)));
    EXPECT_EQ(err.text(),
              "vorlok: pool.example.net: looking it up again failed: Host name lookup failure "
              "(no reply from 127.0.0.1 for 24 intervals; next try after 32 more)\n");
}

TEST_F(follow_name_run, a_failed_connect_keeps_the_server_and_tries_again)
{
    net.lookups = {{true, v4(2)}, {true, v4(2)}};
    net.connect_errno = ENETUNREACH;
    silent_until_lookup();
    EXPECT_TRUE(same_host(server, v4(1)));
    EXPECT_EQ(err.text(),
              "vorlok: pool.example.net: connect to 127.0.0.2 failed: Network is unreachable "
              "(no reply from 127.0.0.1 for 8 intervals; next try after 16 more)\n");
    // The next lookup gives the same new address, which is still new.
    net.connect_errno = 0;
    silent_until_lookup();
    EXPECT_EQ(net.lookup_at.size(), 2u);
    EXPECT_EQ(net.connects.size(), 2u);
    EXPECT_TRUE(same_host(server, v4(2)));
}

TEST_F(follow_name_run, an_address_family_change_is_a_move)
{
    net.lookups = {{true, ipv6_server()}};
    silent_until_lookup();
    EXPECT_TRUE(same_host(server, ipv6_server()));
    EXPECT_EQ(err.text(),
              "vorlok: pool.example.net moved from 127.0.0.1 to ::1 (no reply for 8 intervals)\n");
}

TEST_F(follow_name_run, under_the_journal_at_warning_priority)
{
    net.lookups = {{true, v4(2)}, {false, {}, "Unknown host"}};
    set_journal_prefix(true);
    silent_until_lookup();
    reply_accepted(sched);   // the new server answers once, then goes silent too
    silent_until_lookup();
    set_journal_prefix(false);
    EXPECT_EQ(err.text(),
              "<4>vorlok: pool.example.net moved from 127.0.0.1 to 127.0.0.2 "
              "(no reply for 8 intervals)\n"
              "<4>vorlok: pool.example.net: looking it up again failed: Unknown host "
              "(no reply from 127.0.0.2 for 8 intervals; next try after 16 more)\n");
}

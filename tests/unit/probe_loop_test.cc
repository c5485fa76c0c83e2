// SPDX-License-Identifier: BSD-2-Clause
// The probe loop in-process, against the scripted socket and the fake
// clock: the schedule, the filters and the end of the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "capture.h"
#include "fake_kernel.h"
#include "fake_random.h"
#include "fake_socket.h"
#include "packet.h"
#include "probe_loop.h"
#include "reply_builder.h"

namespace {

constexpr ntp_stamp request_time{3913056000u, 0};
constexpr std::int64_t second = 1000000;

// A datagram from the server after the wait took after_us.
fake_step from_server(const std::array<std::uint8_t, 48>& bytes, std::int64_t after_us = 1000)
{
    fake_step s;
    s.what = fake_step::datagram;
    s.bytes.assign(bytes.begin(), bytes.end());
    s.from = server_source();
    s.arrival = {3913056001u, 0};
    s.after_us = after_us;
    return s;
}

// A sound answer to a request that left at request_time with the fake
// random source's nonce in its transmit field.
std::array<std::uint8_t, 48> answer(ntp_stamp nonce = fake_nonce)
{
    reply r;
    r.originate = nonce;
    return r.bytes();
}

// Bytes 40-47 of a request: its transmit field.
ntp_stamp transmit_field(const std::vector<std::uint8_t>& request)
{
    std::array<std::uint8_t, 8> b{};
    std::copy_n(request.begin() + 40, 8, b.begin());
    return stamp_of_bytes(b);
}

class probe_loop_run : public ::testing::Test {
protected:
    probe_config cfg;
    capture out;
    void SetUp() override
    {
        reset_fake();
        reset_random();
        fake.now = request_time;
        net = fake_net{};
        debug = 0;
        cfg.hostname = "127.0.0.1";
    }
    std::int32_t run() { return probe_loop(3, cfg, out.f); }
};

}  // namespace

TEST_F(probe_loop_run, one_probe_sends_at_once_and_ends_after_its_answer)
{
    cfg.probe_count = 1;
    cfg.interval = 5;
    net.script = {from_server(answer())};
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(net.sent.size(), 1u);
    auto want = build_request();
    set_transmit(want, fake_nonce);   // the departure time stays in the program
    EXPECT_EQ(net.sent[0], std::vector<std::uint8_t>(want.begin(), want.end()));
    EXPECT_EQ(net.waits_us, (std::vector<std::int64_t>{0, 5 * second}));
    EXPECT_TRUE(net.closed);
    EXPECT_EQ(out.text(),
              "packet of length 48 received\n"
              "Source: INET Port 123 host 127.0.0.1\n"
              "45290 00001.000  1000000.0 250000.0  -125000.0      0.0         0\n");
}

TEST_F(probe_loop_run, requests_every_interval_and_replies_do_not_move_the_schedule)
{
    cfg.probe_count = 3;
    cfg.interval = 15;
    cfg.live = 1;   // accepted replies do not end a live run
    net.script = {from_server(answer(), 2 * second)};
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(net.sent.size(), 3u);
    // At once; 15 s; the reply came after 2 s of it, so 13 s are left; 15 s; 15 s; end.
    EXPECT_EQ(net.waits_us,
              (std::vector<std::int64_t>{0, 15 * second, 13 * second, 15 * second, 15 * second}));
}

TEST_F(probe_loop_run, only_lengths_of_48_to_1299_reach_the_evaluation)
{
    cfg.probe_count = 1;
    cfg.interval = 5;
    const std::string measured =
        "45290 00001.000  1000000.0 250000.0  -125000.0      0.0         0\n";
    struct {
        std::size_t length;   // of a sound answer, cut short or padded
        bool usable;          // false: a bad length, never evaluated
    } cases[] = {
        {0, false}, {1, false}, {47, false},   // no whole header
        {48, true}, {1299, true},              // the header and anything after it
        {1300, false}, {1400, false},          // cut short by the buffer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        net = fake_net{};
        reset_fake();
        fake.now = request_time;
        capture lines;
        fake_step s = from_server(answer());
        s.bytes.resize(c.length, 0xA5);
        net.script = {s};
        EXPECT_EQ(probe_loop(3, cfg, lines.f), c.usable ? 1 : 0);
        EXPECT_EQ(fake.reads, c.usable ? 1 : 0);
        // After the request the count clause fires at once either way.
        const std::string announced = "packet of length " + std::to_string(c.length) +
                                      " received\nSource: INET Port 123 host 127.0.0.1\n";
        const std::string bad = "Ooops.  pack_len=" +
                                std::to_string(std::min<std::size_t>(c.length, 1300)) + "\n";
        EXPECT_EQ(lines.text(), c.usable ? announced + measured : bad);
        EXPECT_EQ(net.sent.size(), 1u);
    }
}

TEST_F(probe_loop_run, foreign_senders_are_dropped_without_ending_the_run)
{
    cfg.probe_count = 1;
    cfg.interval = 5;
    fake_step other_port = from_server(answer());
    const std::uint8_t port[2] = {0x30, 0x39};   // 12345
    std::memcpy(&other_port.from.port_be, port, 2);
    fake_step other_host = from_server(answer());
    const std::uint8_t other[4] = {127, 0, 0, 2};
    std::memcpy(&other_host.from.addr_be, other, 4);
    net.script = {other_port, other_host};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(fake.reads, 0);
    EXPECT_EQ(out.text(),
              "packet of length 48 received\nSource: INET Port 12345 host 127.0.0.1\n"
              "packet of length 48 received\nSource: INET Port 123 host 127.0.0.2\n");
    EXPECT_EQ(net.waits_us.size(), 4u);   // the run ended at the expiry
}

TEST_F(probe_loop_run, an_ipv6_server_is_measured_and_only_its_datagrams)
{
    cfg.probe_count = 1;
    cfg.interval = 5;
    net.server = ipv6_server();   // ::1 port 123
    fake_step other_port = from_server(answer());
    const std::uint8_t port[2] = {0x30, 0x39};   // 12345
    std::memcpy(&other_port.from.port_be, port, 2);
    fake_step other_host = from_server(answer());
    other_host.from.addr6[15] = 2;   // ::2
    fake_step other_zone = from_server(answer());
    other_zone.from.scope_id = 1;
    fake_step ipv4 = from_server(answer());
    ipv4.from = ipv4_server();   // 127.0.0.1 port 123: not the server's family
    net.script = {other_port, other_host, other_zone, ipv4, from_server(answer())};
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(fake.reads, 1);   // only the server's own reply was evaluated
    EXPECT_EQ(out.text(),
              "packet of length 48 received\nSource: INET6 Port 12345 host ::1\n"
              "packet of length 48 received\nSource: INET6 Port 123 host ::2\n"
              "packet of length 48 received\nSource: INET6 Port 123 host ::1\n"
              "packet of length 48 received\nSource: INET Port 123 host 127.0.0.1\n"
              "packet of length 48 received\nSource: INET6 Port 123 host ::1\n"
              "45290 00001.000  1000000.0 250000.0  -125000.0      0.0         0\n");
}

TEST_F(probe_loop_run, the_transmit_field_is_a_fresh_nonce_unless_checks_are_off)
{
    const std::array<std::uint8_t, 8> zero{}, first{1, 2, 3, 4, 5, 6, 7, 8},
        second{0xf0, 0, 0, 0, 0, 0, 0, 1};
    cfg.probe_count = 2;
    cfg.interval = 15;
    cfg.live = 1;
    // A draw of zero is no nonce: it is drawn again.
    entropy.script = {first, zero, second};
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(entropy.draws, 3);
    EXPECT_EQ(transmit_field(net.sent[0]), (ntp_stamp{0x01020304u, 0x05060708u}));
    EXPECT_EQ(transmit_field(net.sent[1]), (ntp_stamp{0xf0000000u, 1u}));
    for (const auto& r : net.sent)
        EXPECT_FALSE(transmit_field(r) == request_time);   // the clock is not on the wire
    // Each nonce is drawn before the clock reading of its request, so that
    // nothing lies between that reading and the send.
    EXPECT_EQ(entropy.reads_before, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(fake.time_reads, 2);

    // -t: the departure time, as read right before each send; no draw.
    net = fake_net{};
    reset_random();
    cfg.cross_check = 0;
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(entropy.draws, 0);
    for (const auto& r : net.sent)
        EXPECT_EQ(transmit_field(r), request_time);
}

TEST_F(probe_loop_run, only_the_latest_nonce_is_answered)
{
    constexpr ntp_stamp earlier{0x11111111u, 0x22222222u}, latest{0x33333333u, 0x44444444u};
    entropy.script = {wire_bytes(earlier), wire_bytes(latest)};
    cfg.probe_count = 2;
    cfg.interval = 15;
    cfg.live = 1;
    // The answer to the first request arrives after the second went out.
    net.script = {from_server(answer(earlier), 16 * second), from_server(answer(latest))};
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(out.text(),
              "packet of length 48 received\nSource: INET Port 123 host 127.0.0.1\n"
              "45290 00001.000  rejected packet: ORG!=sent\n"
              "packet of length 48 received\nSource: INET Port 123 host 127.0.0.1\n"
              "45290 00001.000  1000000.0 250000.0  -125000.0      0.0         0\n");
}

TEST_F(probe_loop_run, a_failing_random_source_ends_the_run)
{
    cfg.probe_count = 1;
    entropy.error = ENOSYS;
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "^getrandom: Function not implemented\n$");
    reset_random();
    entropy.script.assign(4, std::array<std::uint8_t, 8>{});   // zero, and zero again
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "^getrandom: Input/output error\n$");
}

TEST_F(probe_loop_run, a_second_copy_and_an_early_datagram_are_not_measured)
{
    cfg.probe_count = 2;
    cfg.interval = 15;
    cfg.live = 1;
    reply early;
    early.originate = {0, 0};   // echoes the zero stamp before any request
    net.script = {from_server(early.bytes(), 0), from_server(answer()), from_server(answer())};
    EXPECT_EQ(run(), 1);
    const std::string text = out.text();
    EXPECT_EQ(text.find("rejected packet: ORG!=sent"), text.find("rejected packet"));
    EXPECT_NE(text.find("45290 00001.000  rejected packet: ORG!=sent\n"), std::string::npos);
    // The early one, then the copy: two rejections around one measurement.
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("ORG!=sent", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, 2u);
}

TEST_F(probe_loop_run, goodness_ends_the_run_and_stops_clock_setting)
{
    cfg.goodness = 750000;   // the answer's slop: equal is not good enough
    cfg.set_clock = 1;
    cfg.interval = 15;
    reply slow;
    slow.originate = fake_nonce;
    slow.receive = {3913056000u, 0};   // held 0.5 s by the server: slop 500000
    net.script = {from_server(answer()), fake_step{}, from_server(slow.bytes())};
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(net.sent.size(), 2u);   // the second reply answers the second request
    EXPECT_EQ(cfg.set_clock, 0);
    EXPECT_EQ(fake.n_clock_sets, 2u);
}

TEST_F(probe_loop_run, live_goodness_only_stops_clock_setting)
{
    cfg.goodness = 800000;
    cfg.set_clock = 1;
    cfg.live = 1;
    cfg.probe_count = 1;
    cfg.interval = 5;
    net.script = {from_server(answer()), from_server(answer())};
    EXPECT_EQ(run(), 1);   // the copy is rejected; the run ends at the expiry
    EXPECT_EQ(cfg.set_clock, 0);
    EXPECT_EQ(fake.n_clock_sets, 1u);
}

TEST_F(probe_loop_run, negative_count_ends_before_any_request)
{
    cfg.probe_count = -1;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(net.sent.empty());
    EXPECT_TRUE(net.closed);
}

TEST_F(probe_loop_run, failed_receive_counts_toward_the_end)
{
    cfg.probe_count = 1;
    cfg.interval = 5;
    fake_step refused;
    refused.what = fake_step::receive_error;
    refused.error = ECONNREFUSED;
    refused.after_us = 1000;
    net.script = {refused};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "recvfrom: Connection refused\n");
    EXPECT_EQ(net.waits_us.size(), 2u);   // ended right after the failed receive
}

TEST_F(probe_loop_run, interrupted_and_failed_waits_go_on)
{
    cfg.probe_count = 1;
    cfg.interval = 5;
    fake_step intr;
    intr.what = fake_step::interrupted;
    intr.after_us = second;
    fake_step bad;
    bad.what = fake_step::failed;
    bad.error = EINVAL;
    bad.after_us = second;
    net.script = {intr, bad, from_server(answer())};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "select: Invalid argument\n");
    EXPECT_EQ(net.waits_us, (std::vector<std::int64_t>{0, 5 * second, 4 * second, 3 * second}));
}

TEST_F(probe_loop_run, missing_kernel_stamp_falls_back_to_the_clock)
{
    cfg.probe_count = 1;
    cfg.interval = 5;
    fake_step s = from_server(answer());
    s.stamped = false;
    net.script = {s};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ioctl-SIOCGSTAMP: No such file or directory\n");
    // The arrival is the fake clock's now, the request time: elapsed 0.
    EXPECT_NE(out.text().find("45290 00000.000       0.0 250000.0"), std::string::npos) << out.text();
}

TEST_F(probe_loop_run, debug_announces_each_request_on_stderr)
{
    debug = 1;
    cfg.probe_count = 1;
    cfg.interval = 0;   // the next wait returns at once and the run ends
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sending ...\n");
    EXPECT_EQ(net.waits_us, (std::vector<std::int64_t>{0, 0}));
    debug = 0;
}

TEST_F(probe_loop_run, negative_interval_counts_as_expired)
{
    cfg.probe_count = 1;
    cfg.interval = -5;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(net.waits_us, (std::vector<std::int64_t>{0, 0}));
}

TEST_F(probe_loop_run, a_flood_does_not_hold_up_the_schedule)
{
    cfg.probe_count = 1;
    cfg.interval = 1;
    reply stranger;   // rejected: never ends the run by itself
    stranger.leap = 3;
    // Datagrams every 0.3 s would fill the interval; the last one arrives
    // exactly as the time runs out, and more are already waiting.
    fake_step s = from_server(stranger.bytes(), 300000);
    net.script = {from_server(stranger.bytes()), s, s, fake_step{}, from_server(stranger.bytes(), 0),
                  from_server(stranger.bytes(), 0)};
    net.script[3] = from_server(stranger.bytes(), 399000);   // uses up the second
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.next, 4u);   // the waiting ones were never read: the run ended at the expiry
}

TEST_F(probe_loop_run, the_check_at_start_sends_early_and_then_keeps_the_interval)
{
    // Each answer puts the clock 0.125 s ahead (offset -125000 us), 1 ms
    // after its request: the second comes 1 ms after the second request.
    cfg.live = 1;
    cfg.interval = 600;
    struct {
        const char* what;
        std::int32_t boot_step, probe_count;
        std::int64_t second_after_us;
        std::size_t steps;
        std::vector<std::int64_t> waits_us;
    } cases[] = {
        // Within the limit: the check is over at the first answer, and the
        // request it had moved to 2 s goes out 600 s after the first.
        {"close enough", 1000000, 2, 600 * second, 0,
         {0, 2 * second, 600 * second - 1000, 600 * second, 600 * second - 1000}},
        // Beyond it: the second answer agrees, the clock is stepped, and
        // the third request goes out 600 s after the second.
        {"stepped", 100000, 3, 2 * second, 1,
         {0, 2 * second, 2 * second - 1000, 2 * second, 600 * second - 1000, 600 * second}},
        // Without -b the schedule is the interval from the start.
        {"no check", 0, 2, 600 * second, 0,
         {0, 600 * second, 600 * second - 1000, 600 * second, 600 * second - 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fake();
        fake.now = request_time;
        net = fake_net{};
        cfg.boot_step = c.boot_step;
        cfg.probe_count = c.probe_count;
        net.script = {from_server(answer()), from_server(answer(), c.second_after_us)};
        EXPECT_EQ(run(), 2);
        EXPECT_EQ(net.waits_us, c.waits_us);
        ASSERT_EQ(fake.n_steps, c.steps);
        if (c.steps == 1) {
            EXPECT_EQ(fake.steps[0], -125000000);
        }
    }
}

namespace {

// 127.0.0.<last> port 123.
datagram_source host_v4(std::uint8_t last)
{
    datagram_source s = ipv4_server();
    reinterpret_cast<std::uint8_t*>(&s.addr_be)[3] = last;
    return s;
}

// An interval that ends with no datagram.
fake_step silence()
{
    return fake_step{};
}

// An answer whose slop (500000 us) is below the goodness of these runs,
// which ends them; the plain answer's slop (750000 us) does not.
std::array<std::uint8_t, 48> good_answer()
{
    reply r;
    r.originate = fake_nonce;
    r.receive = {3913056000u, 0};
    return r.bytes();
}

}  // namespace

// A run without -c that goes on: -g ends it at the first good enough reply.
class silent_server_run : public probe_loop_run {
protected:
    void SetUp() override
    {
        probe_loop_run::SetUp();
        cfg.hostname = "pool.vorlok.test";
        cfg.interval = 15;
        cfg.goodness = 750000;
    }
};

TEST_F(silent_server_run, the_name_moves_after_eight_silent_intervals)
{
    net.lookups = {{true, host_v4(2)}};
    fake_step late = from_server(answer());   // the old server, after the switch
    fake_step moved = from_server(good_answer());
    moved.from = host_v4(2);
    net.script = {from_server(answer())};
    net.script.insert(net.script.end(), 9, silence());
    net.script.push_back(late);
    net.script.push_back(moved);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 2);
    // The silence is told at its third interval, and its end at the reply.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vorlok: pool.vorlok.test: no reply accepted for 3 intervals (45 s)\n"
              "vorlok: pool.vorlok.test moved from 127.0.0.1 to 127.0.0.2 "
              "(no reply for 8 intervals)\n"
              "vorlok: pool.vorlok.test: a reply accepted again after 8 silent intervals\n");
    // Request 1 was answered, 2 to 9 were not: the lookup comes before request 10.
    EXPECT_EQ(net.lookup_at, (std::vector<std::size_t>{9}));
    ASSERT_EQ(net.sent_to.size(), 10u);
    for (std::size_t k = 0; k < 9; ++k)
        EXPECT_TRUE(same_host(net.sent_to[k], host_v4(1))) << k;
    EXPECT_TRUE(same_host(net.sent_to[9], host_v4(2)));
    // The late reply from the old address is announced and dropped like any
    // stranger's; the new server's reply is measured.
    EXPECT_EQ(out.text(),
              "packet of length 48 received\nSource: INET Port 123 host 127.0.0.1\n"
              "45290 00001.000  1000000.0 250000.0  -125000.0      0.0         0\n"
              "packet of length 48 received\nSource: INET Port 123 host 127.0.0.1\n"
              "packet of length 48 received\nSource: INET Port 123 host 127.0.0.2\n"
              "45290 00001.000  1000000.0 500000.0  -250000.0      0.0         0\n");
    EXPECT_EQ(fake.reads, 2);
}

TEST_F(silent_server_run, a_lookup_that_fails_is_told_and_tried_again_later)
{
    // Fails at 8 silent intervals, gives the same address at 24, moves at 56.
    net.lookups = {{false, {}, "Unknown host"}, {true, host_v4(1)}, {true, host_v4(3)}};
    fake_step moved = from_server(good_answer());
    moved.from = host_v4(3);
    net.script = {from_server(answer())};
    net.script.insert(net.script.end(), 57, silence());
    net.script.push_back(moved);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vorlok: pool.vorlok.test: no reply accepted for 3 intervals (45 s)\n"
              "vorlok: pool.vorlok.test: looking it up again failed: Unknown host "
              "(no reply from 127.0.0.1 for 8 intervals; next try after 16 more)\n"
              "vorlok: pool.vorlok.test moved from 127.0.0.1 to 127.0.0.3 "
              "(no reply for 56 intervals)\n"
              "vorlok: pool.vorlok.test: a reply accepted again after 56 silent intervals\n");
    EXPECT_EQ(net.lookup_at, (std::vector<std::size_t>{9, 25, 57}));
    ASSERT_EQ(net.sent_to.size(), 58u);
    EXPECT_TRUE(same_host(net.sent_to[56], host_v4(1)));
    EXPECT_TRUE(same_host(net.sent_to[57], host_v4(3)));
}

TEST_F(silent_server_run, an_address_or_a_count_is_never_looked_up)
{
    struct {
        const char* host;
        std::int32_t count;
    } cases[] = {
        {"127.0.0.1", 0},
        {"pool.vorlok.test", 60},   // -c: as it always was
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        net = fake_net{};
        net.lookups = {{true, host_v4(2)}};
        cfg.hostname = c.host;
        cfg.probe_count = c.count;
        net.script = {from_server(answer())};
        net.script.insert(net.script.end(), 59, silence());
        fake_step last = from_server(good_answer());
        net.script.push_back(last);
        EXPECT_EQ(run(), 2);
        EXPECT_TRUE(net.lookup_at.empty());
        EXPECT_TRUE(net.connects.empty());
        EXPECT_EQ(net.sent.size(), 60u);
    }
}

TEST_F(silent_server_run, the_early_requests_of_the_check_at_start_are_no_silent_intervals)
{
    // -b: requests 1 to 4 go out 2 s apart, and only the intervals after
    // them count: 8 of them end before request 12, the first after them.
    cfg.boot_step = 1000000;
    net.lookups = {{true, host_v4(2)}};
    fake_step moved = from_server(good_answer());
    moved.from = host_v4(2);
    net.script.assign(12, silence());   // the first is the wait before request 1
    net.script.push_back(moved);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1);
    // Nor are they for the silence told at its third interval.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vorlok: pool.vorlok.test: no reply accepted for 3 intervals (45 s)\n"
              "vorlok: pool.vorlok.test moved from 127.0.0.1 to 127.0.0.2 "
              "(no reply for 8 intervals)\n"
              "vorlok: pool.vorlok.test: a reply accepted again after 8 silent intervals\n");
    EXPECT_EQ(net.lookup_at, (std::vector<std::size_t>{11}));
    EXPECT_EQ(std::vector<std::int64_t>(net.waits_us.begin(), net.waits_us.begin() + 6),
              (std::vector<std::int64_t>{0, 2 * second, 2 * second, 2 * second, 15 * second,
                                         15 * second}));
}

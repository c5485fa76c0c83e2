// SPDX-License-Identifier: BSD-2-Clause
// NTS in the probe loop, in-process: the scripted socket, the scripted key
// exchange and toy cipher of fake_nts.cc, the fake clock and random source.
// When key exchanges happen, what requests carry, and what is measured.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "capture.h"
#include "fake_kernel.h"
#include "fake_nts.h"
#include "fake_random.h"
#include "fake_socket.h"
#include "nts_session.h"
#include "probe_loop.h"
#include "reply_builder.h"

namespace {

constexpr std::int64_t second = 1000000;

std::vector<std::uint8_t> header(bool kiss = false)
{
    reply r;
    r.originate = fake_nonce;
    if (kiss) {
        r.stratum = 0;
        r.refid = 0x4E54534Eu;   // NTSN
    }
    const auto b = r.bytes();
    return {b.begin(), b.end()};
}

fake_step datagram(const std::vector<std::uint8_t>& bytes, std::int64_t after_us = 1000)
{
    fake_step s;
    s.what = fake_step::datagram;
    s.bytes = bytes;
    s.from = server_source();
    s.arrival = {3913056001u, 0};
    s.after_us = after_us;
    return s;
}

fake_step silence(std::int64_t us)
{
    fake_step s;
    s.what = fake_step::timeout;
    s.after_us = us;
    return s;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class nts_run : public ::testing::Test {
protected:
    probe_config cfg;
    capture out;
    void SetUp() override
    {
        reset_fake();
        reset_random();
        reset_fake_ke();
        nts_reset();
        fake.now = {3913056000u, 0};
        net = fake_net{};
        debug = 0;
        cfg.hostname = "127.0.0.1";
        cfg.nts = true;
        cfg.interval = 15;
    }
    std::int32_t run() { return probe_loop(3, cfg, out.f); }
};

}  // namespace

TEST_F(nts_run, one_probe_authenticated_and_its_cookie_kept)
{
    cfg.probe_count = 1;
    ke.answers = {answer_with_cookies(8)};
    net.script = {datagram(nts_reply(header(), fake_uid(), 1))};
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(ke.targets.size(), 1u);
    EXPECT_EQ(ke.targets[0].port, 4460);
    ASSERT_EQ(net.sent.size(), 1u);
    // NTPv4 client; header, UID, one cookie, no placeholders, authenticator.
    EXPECT_EQ(net.sent[0][0], 0x23);
    EXPECT_EQ(net.sent[0].size(), 48u + 36u + 104u + 40u);
    EXPECT_EQ(nts_cookies_held(), 8u);   // 7 left, 1 new
    EXPECT_EQ(count(out.text(), "rejected"), 0u);
}

TEST_F(nts_run, low_on_cookies_asks_for_more_and_runs_out_into_a_new_exchange)
{
    // Two cookies, replies that bring none back: the first request asks
    // for six more with placeholders, the third needs a new key exchange.
    cfg.probe_count = 3;
    cfg.live = 1;
    ke.answers = {answer_with_cookies(2), answer_with_cookies(8)};
    const auto r = nts_reply(header(), fake_uid(), 0);
    net.script = {datagram(r), silence(15 * second), datagram(r), silence(15 * second),
                  datagram(r), silence(15 * second)};
    EXPECT_EQ(run(), 3);
    ASSERT_EQ(net.sent.size(), 3u);
    EXPECT_EQ(net.sent[0].size(), 48u + 36u + 7u * 104u + 40u);   // cookie + 6 placeholders
    EXPECT_EQ(net.sent[1].size(), 48u + 36u + 8u * 104u + 40u);   // the last cookie + 7
    EXPECT_EQ(ke.targets.size(), 2u);
}

TEST_F(nts_run, a_nak_with_our_uid_brings_a_new_exchange_at_the_next_poll)
{
    cfg.probe_count = 2;
    cfg.set_clock = 1;   // a NAK never moves the clock
    ke.answers = {answer_with_cookies(8), answer_with_cookies(8)};
    net.script = {datagram(nts_reply(header(true), fake_uid(), 0)), silence(15 * second),
                  datagram(nts_reply(header(), fake_uid(), 1))};
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(ke.targets.size(), 2u);
    EXPECT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(count(out.text(), "45290 00001.000  rejected NTS packet: NTS NAK\n"), 1u);
    EXPECT_EQ(fake.n_clock_sets, 1u);   // from the real reply alone
}

TEST_F(nts_run, a_forged_nak_is_ignored_and_the_real_reply_measured)
{
    cfg.probe_count = 2;
    ke.answers = {answer_with_cookies(8), answer_with_cookies(8)};
    nts_uid other = fake_uid();
    other[31] = 1;
    net.script = {datagram(nts_reply(header(true), other, 0)),
                  datagram(nts_reply(header(), fake_uid(), 1)), silence(15 * second),
                  datagram(nts_reply(header(), fake_uid(), 1))};
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(ke.targets.size(), 1u);   // no new exchange: the real reply came
    EXPECT_EQ(count(out.text(), "rejected NTS packet: UID!=sent\n"), 1u);
}

TEST_F(nts_run, a_reply_counts_once)
{
    // The same authentic reply twice: the copy no longer has a waiting
    // request's UID.
    cfg.probe_count = 1;
    cfg.live = 1;
    ke.answers = {answer_with_cookies(8)};
    const auto r = nts_reply(header(), fake_uid(), 1);
    net.script = {datagram(r), datagram(r)};
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(count(out.text(), "rejected NTS packet: UID!=sent\n"), 1u);
}

TEST_F(nts_run, a_failed_exchange_ends_a_one_shot_run_with_status_1)
{
    cfg.probe_count = 1;
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "^vorlok: NTS key exchange with 127.0.0.1 port 4460: connect: Connection refused\n$");
}

TEST_F(nts_run, live_mode_tries_again_with_a_back_off_and_says_it_once)
{
    // Failing exchanges at the expiries 1, 2, 4, 8 and 16 of 20; no request
    // goes out without one.
    cfg.probe_count = 20;
    cfg.live = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ke.targets.size(), 5u);
    EXPECT_TRUE(net.sent.empty());
    EXPECT_EQ(err, "vorlok: NTS key exchange with 127.0.0.1 port 4460: connect: Connection refused\n");
}

TEST_F(nts_run, a_working_exchange_after_failures_is_said)
{
    cfg.probe_count = 3;
    cfg.live = 1;
    ke.fail_first = 1;
    ke.answers = {answer_with_cookies(8)};
    // The first exchange fails at once; the second, an interval later,
    // works, and its request is answered.
    net.script = {datagram(nts_reply(header(), fake_uid(), 1), 15 * second + 1000)};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vorlok: NTS key exchange with 127.0.0.1 port 4460: connect: Connection refused\n"
              "vorlok: NTS key exchange with 127.0.0.1 port 4460: working again\n");
}

TEST_F(nts_run, replies_that_stop_bring_a_new_exchange_after_two_requests)
{
    // A server that lost its keys and drops what it cannot open: requests
    // 2 and 3 get nothing, so request 4 comes after a fresh key exchange.
    cfg.probe_count = 4;
    cfg.live = 1;
    ke.answers = {answer_with_cookies(8), answer_with_cookies(8)};
    net.script = {datagram(nts_reply(header(), fake_uid(), 1)), silence(15 * second),
                  silence(15 * second), silence(15 * second),
                  datagram(nts_reply(header(), fake_uid(), 1))};
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(net.sent.size(), 4u);
    EXPECT_EQ(ke.targets.size(), 2u);
}

TEST_F(nts_run, the_server_and_port_the_exchange_names_are_used)
{
    // The answer names another NTP server and port 1234: the socket is
    // connected there, and only that port of that host is the server now.
    cfg.probe_count = 1;
    ke_answer a = answer_with_cookies(8);
    const char name[] = "ntp2.example.net";
    std::copy(std::begin(name), std::end(name), a.server.begin());
    a.port = 1234;
    ke.answers = {a};
    const datagram_source named = ipv6_server();
    net.lookups = {fake_lookup{true, named, ""}};
    datagram_source there = named;
    const std::uint8_t port[2] = {0x04, 0xd2};   // 1234
    std::memcpy(&there.port_be, port, 2);
    fake_step at_123 = datagram(nts_reply(header(), fake_uid(), 1));
    at_123.from = named;   // port 123 of that host: not the server now
    fake_step at_1234 = datagram(nts_reply(header(), fake_uid(), 1));
    at_1234.from = there;
    net.script = {at_123, at_1234};
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(net.connects.size(), 1u);
    EXPECT_EQ(port_of(net.connects[0]), 1234);
    EXPECT_EQ(count(out.text(), "rejected"), 0u);
    // The measurement is the reply's from port 1234; port 123 was dropped.
    EXPECT_EQ(count(out.text(), "Port 123 host ::1\npacket of length"), 1u);
    EXPECT_EQ(count(out.text(), "Port 1234 host ::1\n45290 00001.000 "), 1u);
}

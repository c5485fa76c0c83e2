// SPDX-License-Identifier: BSD-2-Clause
// Reply evaluation on crafted header bytes: the checks and their order, the
// numbers of the measurement line, the debug dump, clock setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "adaptive.h"
#include "adaptive_hook.h"
#include "adaptive_unit.h"
#include "capture.h"
#include "discipline.h"
#include "evaluate.h"
#include "fake_kernel.h"
#include "phaselock.h"
#include "reply_builder.h"

namespace {

constexpr ntp_stamp sent{3913056000u, 0};
constexpr ntp_stamp arrival{3913056001u, 0};   // one second after the request

struct outcome {
    bool accepted;
    std::int32_t slop;
    std::string text;
};

// The request answered: it left at sent, and its transmit field carried
// sent too (as with -t), unless a nonce is given.
outcome run(const reply& r, const probe_config& cfg = {}, ntp_stamp at = arrival,
            bool awaiting = true, ntp_stamp transmit = sent)
{
    capture out;
    std::int32_t slop = -99;
    const auto b = r.bytes();
    const pending_request req{sent, transmit, awaiting};
    run_notes notes;
    const bool ok = evaluate_reply(b, at, req, cfg, out.f, notes, slop);
    return {ok, slop, out.text()};
}

// The k-th of a run of quiet replies 64 s apart, taken as they come (no
// checks of the request): offset 0, a round trip of 1000.0002 us, a root
// delay of 100006.1 us (raw 6554). True when it is accepted.
bool evaluate_quiet(std::uint32_t k, const probe_config& cfg, std::FILE* out, run_notes& notes)
{
    reply r;
    r.root_delay = 6554;
    r.originate = {3913056000u + 64 * k, 0};
    r.receive = r.transmit = {r.originate.seconds, 2147484u};
    const ntp_stamp at{r.originate.seconds, 4294968u};
    std::int32_t slop = 0;
    const pending_request req{r.originate, r.originate, true};
    return evaluate_reply(r.bytes(), at, req, cfg, out, notes, slop);
}

class evaluate : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_fake();
        fake.freq = 123456;
        debug = 0;
    }
    void TearDown() override { debug = 0; }
};

}  // namespace

TEST_F(evaluate, checks_in_table_order_with_exact_reasons)
{
    struct {
        const char* what;
        reply r;
        const char* reason;   // nullptr: accepted
    } cases[] = {
        {"a sound reply", {}, nullptr},
        {"alarm", {.leap = 3}, "LI==3"},
        {"alarm beats a client reply", {.leap = 3, .mode = 3}, "LI==3"},
        {"alarm beats an old version", {.leap = 3, .version = 2}, "LI==3"},
        {"leap second warning passes", {.leap = 1}, nullptr},
        {"version 2", {.version = 2}, "VN<3"},
        {"version 3 passes", {.version = 3}, nullptr},
        {"version 5 passes", {.version = 5}, nullptr},
        {"version 7 passes", {.version = 7}, nullptr},
        {"client mode", {.mode = 3}, "MODE!=3"},
        {"broadcast mode", {.mode = 5}, "MODE!=3"},
        {"version beats mode", {.version = 0, .mode = 0}, "VN<3"},
        {"originate seconds off", {.originate = {3913056001u, 0}}, "ORG!=sent"},
        {"originate fraction off", {.originate = {3913056000u, 1}}, "ORG!=sent"},
        {"zero transmit", {.transmit = {0, 0}}, "XMT==0"},
        {"transmit of one unit passes", {.transmit = {0, 1}}, nullptr},
        {"root delay +1 s passes", {.root_delay = 65536}, nullptr},
        {"root delay -1 s passes", {.root_delay = static_cast<std::uint32_t>(-65536)}, nullptr},
        {"root delay past +1 s", {.root_delay = 65537}, "abs(DELAY)>65536"},
        {"root delay past -1 s", {.root_delay = static_cast<std::uint32_t>(-65537)}, "abs(DELAY)>65536"},
        {"dispersion +1 s passes", {.root_dispersion = 65536}, nullptr},
        {"dispersion past -1 s", {.root_dispersion = static_cast<std::uint32_t>(-65537)}, "abs(DISP)>65536"},
        {"delay beats dispersion", {.root_delay = 0x7fffffffu, .root_dispersion = 0x80000000u}, "abs(DELAY)>65536"},
        {"stratum 0", {.stratum = 0}, "STRATUM==0"},
        {"stratum 1 passes: a GPS or PPS server", {.stratum = 1}, nullptr},
        {"stratum 255 passes", {.stratum = 255}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fake();
        const outcome o = run(c.r);
        EXPECT_EQ(fake.reads, 1);   // the frequency is read before any check
        if (c.reason == nullptr) {
            EXPECT_TRUE(o.accepted);
        } else {
            EXPECT_FALSE(o.accepted);
            EXPECT_EQ(o.text, std::string("45290 00001.000  rejected packet: ") + c.reason + "\n");
        }
    }
}

TEST_F(evaluate, one_reply_per_request)
{
    // Before the first request, and after its answer was measured, even a
    // reply that echoes sent_stamp is not ours.
    EXPECT_EQ(run({}, {}, arrival, false).text, "45290 00001.000  rejected packet: ORG!=sent\n");
    // The zero-origin bypass: sent_stamp is still zero before any request.
    reply zero_origin;
    zero_origin.originate = {0, 0};
    capture out;
    std::int32_t slop = 0;
    run_notes notes;
    EXPECT_FALSE(
        evaluate_reply(zero_origin.bytes(), arrival, pending_request{}, {}, out.f, notes, slop));
    // With the checks off, everything is measured.
    probe_config unchecked;
    unchecked.cross_check = 0;
    EXPECT_TRUE(run({}, unchecked, arrival, false).accepted);
}

TEST_F(evaluate, the_nonce_proves_the_answer_and_the_departure_times_it)
{
    // The request left at sent (3913056000.0) with the nonce in its transmit
    // field; the reply arrives at 3913056001.0. Lines worked out by hand from
    // the departure time: elapsed = arrival - departure, stall = transmit -
    // receive, skew = ((receive - departure) - (arrival - transmit)) / 2.
    // Timed from the nonce instead, elapsed would be some 40 years.
    constexpr ntp_stamp nonce{0x9e3779b9u, 0x7f4a7c15u};
    constexpr std::uint32_t quarter = 1u << 30, half = 1u << 31, eighth = 1u << 29;
    probe_config unchecked;
    unchecked.cross_check = 0;
    struct {
        const char* what;
        reply r;
        probe_config cfg;
        ntp_stamp transmit;   // the request's transmit field
        const char* line;     // nullptr: ORG!=sent
    } cases[] = {
        {"server on time", {.originate = nonce}, {}, nonce,
         "45290 00001.000  1000000.0 250000.0  -125000.0      0.0    123456\n"},
        {"server 10 s ahead",
         {.originate = nonce, .receive = {3913056010u, quarter}, .transmit = {3913056010u, half}},
         {}, nonce, "45290 00001.000  1000000.0 250000.0  9875000.0      0.0    123456\n"},
        {"server 1000 s behind",
         {.originate = nonce, .receive = {3913055000u, quarter}, .transmit = {3913055000u, half}},
         {}, nonce, "45290 00001.000  1000000.0 250000.0  -1000125000.0      0.0    123456\n"},
        {"echoes the departure time, not the nonce", {.originate = sent}, {}, nonce, nullptr},
        {"echoes an earlier request's nonce", {.originate = {0x12345678u, 0x9abcdef0u}}, {}, nonce,
         nullptr},
        {"zero originate", {.originate = {0, 0}}, {}, nonce, nullptr},
        {"the nonce but its last bit", {.originate = {nonce.seconds, nonce.fraction ^ 1}}, {},
         nonce, nullptr},
        // -t: the request carried the departure time, and the reply is
        // timed from its originate as echoed, whatever it holds.
        {"-t, the departure echoed", {.originate = sent}, unchecked, sent,
         "45290 00001.000  1000000.0 250000.0  -125000.0      0.0    123456\n"},
        {"-t, an originate 0.125 s late", {.originate = {3913056000u, eighth}}, unchecked, sent,
         "45290 00001.000  875000.0 250000.0  -187500.0      0.0    123456\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const outcome o = run(c.r, c.cfg, arrival, true, c.transmit);
        if (c.line == nullptr) {
            EXPECT_FALSE(o.accepted);
            EXPECT_EQ(o.text, "45290 00001.000  rejected packet: ORG!=sent\n");
        } else {
            EXPECT_TRUE(o.accepted);
            EXPECT_EQ(o.text, c.line);
            EXPECT_EQ(o.slop, c.r.originate == sent || c.cfg.cross_check != 0 ? 750000 : 625000);
        }
    }
}

TEST_F(evaluate, debug_dump_shows_departure_and_nonce)
{
    // "(sent)" is the departure time, "Originate" the nonce as echoed
    // (2654435769 s and 0x7f4a7c15, 497095 us by frac_to_usec), and the
    // summary is timed from the departure.
    debug = 1;
    reply r;
    r.originate = {0x9e3779b9u, 0x7f4a7c15u};
    const outcome o = run(r, {}, arrival, true, r.originate);
    EXPECT_TRUE(o.accepted);
    EXPECT_NE(o.text.find("(sent)    3913056000.000000\n"
                          "Originate 2654435769.497095\n"),
              std::string::npos)
        << o.text;
    EXPECT_NE(o.text.find("Total elapsed: 1000000.00\n"
                          "Server stall:  250000.00\n"
                          "Slop:          750000.00\n"
                          "Skew:          -125000.00\n"),
              std::string::npos)
        << o.text;
}

TEST_F(evaluate, no_checks_lets_anything_through)
{
    probe_config cfg;
    cfg.cross_check = 0;
    reply junk{.leap = 3, .version = 0, .mode = 0, .stratum = 0, .root_delay = 0x7fffffffu,
               .root_dispersion = 0x80000000u, .originate = {1, 2}, .transmit = {0, 0}};
    EXPECT_TRUE(run(junk, cfg).accepted);
}

TEST_F(evaluate, measurement_line_from_known_stamps)
{
    // Out at 0, in at the server at +0.25 s, out of it at +0.5 s, back at +1 s.
    reply r;
    r.root_dispersion = 65536;
    const outcome o = run(r);
    ASSERT_TRUE(o.accepted);
    EXPECT_EQ(o.slop, 750000);
    EXPECT_EQ(o.text, "45290 00001.000  1000000.0 250000.0  -125000.0 1000000.0    123456\n");
}

TEST_F(evaluate, arrival_milliseconds_and_day)
{
    struct { ntp_stamp at; const char* prefix; } cases[] = {
        {{3913056000u, 0}, "45290 00000.000 "},
        {{3913056000u + 86399, 4294966999u}, "45290 86399.999 "},
        {{3913056000u + 86399, 4294967000u}, "45290 86399.1000 "},
        {{3913056000u + 86400 + 61, 2147483648u}, "45291 00061.500 "},
    };
    for (const auto& c : cases) {
        reply r;
        r.leap = 3;   // rejected: the line starts the same
        const outcome rej = run(r, {}, c.at);
        EXPECT_EQ(rej.text.rfind(c.prefix, 0), 0u) << rej.text;
        probe_config unchecked;
        unchecked.cross_check = 0;
        const outcome acc = run(r, unchecked, c.at);
        EXPECT_EQ(acc.text.rfind(c.prefix, 0), 0u) << acc.text;
    }
}

TEST_F(evaluate, slop_truncates_toward_zero_and_saturates)
{
    struct { ntp_stamp at; std::int32_t slop; } cases[] = {
        // elapsed - stall = (at - originate) - 0.25 s
        {{3913056000u, 1073741824u + 55405u}, 12},           // 12.9 us
        {{3913056000u, 1073741824u - 55405u}, -12},          // -12.9 us
        {{3913056000u, 1073741824u - 3007u}, 0},             // -0.7 us
        {{3913056000u + 5000, 0}, 2147483647},               // 5000 s
        {{3913056000u - 5000, 0}, -2147483647 - 1},          // -5000 s
    };
    probe_config unchecked;
    unchecked.cross_check = 0;
    for (const auto& c : cases)
        EXPECT_EQ(run({}, unchecked, c.at).slop, c.slop) << c.at.seconds << "." << c.at.fraction;
}

TEST_F(evaluate, debug_dump_then_rejection)
{
    debug = 1;
    reply r;
    r.mode = 3;
    r.root_delay = 65536;
    r.precision = -6;
    const outcome o = run(r);
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.text,
              "LI=0  VN=4  Mode=3  Stratum=2  Poll=6  Precision=-6\n"
              "Delay=1000000.0  Dispersion=0.0  Refid=127.127.1.1\n"
              "Reference 3913055000.000000\n"
              "(sent)    3913056000.000000\n"
              "Originate 3913056000.000000\n"
              "Receive   3913056000.250000\n"
              "Transmit  3913056000.500000\n"
              "Our recv  3913056001.000000\n"
              "Total elapsed: 1000000.00\n"
              "Server stall:  250000.00\n"
              "Slop:          750000.00\n"
              "Skew:          -125000.00\n"
              "Frequency:        123456\n"
              " day   second     elapsed    stall     skew  dispersion  freq\n"
              "45290 00001.000  rejected packet: MODE!=3\n");
}

TEST_F(evaluate, sets_the_clock_from_the_transmit_stamp)
{
    debug = 1;
    probe_config cfg;
    cfg.set_clock = 1;
    reply r;
    r.transmit = {3913056000u, 2147483648u};
    const outcome o = run(r, cfg);
    ASSERT_TRUE(o.accepted);
    ASSERT_EQ(fake.n_clock_sets, 1u);
    EXPECT_EQ(fake.clock_sets[0], r.transmit);
    EXPECT_NE(o.text.find("set time to 1704067200.500000000\n45290 00001.000 "), std::string::npos)
        << o.text;

    reset_fake();
    r.transmit = {3913056000u, 4294};   // one microsecond
    EXPECT_NE(run(r, cfg).text.find("set time to 1704067200.000001000\n"), std::string::npos);

    reset_fake();
    r.leap = 3;   // a rejected reply never sets the clock
    EXPECT_FALSE(run(r, cfg).accepted);
    EXPECT_EQ(fake.n_clock_sets, 0u);
}

TEST_F(evaluate, live_run_tells_once_of_an_error_bar_below_min_delay)
{
    // The reply arrives at its originate stamp: elapsed is 0 and the error
    // bar is the root dispersion alone, raw * 15.2587890625 us.
    struct {
        const char* what;
        int live;
        double min_delay_us;
        std::vector<std::uint32_t> dispersions;   // one reply each, raw 16.16
        const char* told;
    } cases[] = {
        {"the first bar below is told, later ones not", 1, 800.0, {60, 52, 20},
         "vorlok: error bar 793.5 us is below min_delay 800.0 us: "
         "samples are inconsistent until -q is lowered\n"},
        {"a bar equal to min_delay is not below it", 1, 793.45703125, {52}, ""},
        {"min_delay as -q set it", 1, 5000.0, {60},
         "vorlok: error bar 915.5 us is below min_delay 5000.0 us: "
         "samples are inconsistent until -q is lowered\n"},
        {"not without live mode", 0, 800.0, {20}, ""},
    };
    const double saved_min_delay = min_delay;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        min_delay = c.min_delay_us;
        probe_config cfg;
        cfg.live = c.live;
        capture out;
        capture err;
        run_notes notes;
        notes.err = err.f;
        for (const std::uint32_t disp : c.dispersions) {
            reply r;
            r.root_dispersion = disp;
            std::int32_t slop = 0;
            const pending_request answered{sent, sent, true};
            EXPECT_TRUE(evaluate_reply(r.bytes(), r.originate, answered, cfg, out.f, notes, slop));
        }
        EXPECT_EQ(err.text(), c.told);
    }
    min_delay = saved_min_delay;
}

// Samples 64 s apart with offset 0 and an error bar of 1000.0002 us
// (elapsed; no dispersion) against -q 800: every half-width is 200.0002 us,
// so the first decision's band is +-200.0002 us; with a root delay of
// 100006.1 us (raw 6554) the kernel's maximum error is
// 200.0002 + 50003.05, rounded up 50204, the estimated error 201.
TEST_F(evaluate, live_decisions_tell_the_kernel_the_sync_state)
{
    struct {
        const char* what;
        int debug;
        int refuse;   // errno of the fake kernel's refusal, 0: none
        const char* told;
    } cases[] = {
        {"each decision with a band writes it", 0, 0, ""},
        {"-d writes nothing", 1, 0, ""},
        {"a refusal is told once, live mode goes on", 0, EPERM,
         "vorlok: adjtimex: Operation not permitted: the kernel's sync state not set\n"},
    };
    const double saved_min_delay = min_delay;
    min_delay = 800.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        process_discipline() = discipline_state{};   // as at the start of a run
        reset_fake();
        debug = c.debug;
        fake.sync_write_error = c.refuse;
        probe_config cfg;
        cfg.live = 1;
        cfg.cross_check = 0;
        capture out;
        capture err;
        run_notes notes{err.f};
        set_discipline_output(out.f);   // its lines beside the measurement lines
        std::size_t writes_before_ring = 0;
        for (std::uint32_t k = 0; k < 20; ++k) {
            ASSERT_TRUE(evaluate_quiet(k, cfg, out.f, notes));
            if (k == 14)
                writes_before_ring = fake.n_sync_writes;
        }
        set_discipline_output(nullptr);
        EXPECT_EQ(writes_before_ring, 0u);
        EXPECT_EQ(err.text(), c.told);
        const std::string text = out.text();
        const std::size_t boxes = static_cast<std::size_t>(
            std::count(text.begin(), text.end(), '#'));   // "# box": no inconsistent here
        EXPECT_EQ(text.find("# inconsistent"), std::string::npos);
        if (c.debug != 0 || c.refuse != 0) {
            EXPECT_EQ(fake.n_sync_writes, 0u);
            continue;
        }
        ASSERT_EQ(fake.n_sync_writes, boxes);
        EXPECT_EQ(fake.sync_writes[0].maxerror_us, 50204);
        EXPECT_EQ(fake.sync_writes[0].esterror_us, 201);
    }
    debug = 0;
    min_delay = saved_min_delay;
}

// The adaptive discipline (-a) tells the kernel the same way. Replies 64 s
// apart with offset 0 and the same round trip of 1000.0002 us, the kernel
// frequency 0 (no prior band): the shortest round trip is every one, the
// next shortest lie 0 above it, so the error bars are the floor of 1 us.
// The first reply is a window of one sample (no band, no write); the
// second's band is the phases a line through [-1, 1] at both samples
// allows at the newest, [-1, 1]: the maximum error 1 + 100006.1 / 2 =
// 50004.05, rounded up 50005; the noise is sqrt((1 + 1) / (3 * 2)), so the
// estimated error sqrt(1 + 1/3) = 1.155, rounded up 2. The run's record
// holds that band and the decision.
TEST_F(evaluate, adaptive_decisions_tell_the_kernel_the_sync_state)
{
    for (const int dbg : {0, 1}) {
        SCOPED_TRACE(dbg != 0 ? "-d writes nothing" : "live");
        process_adaptive() = adaptive_state{};   // as at the start of a run
        reset_fake();
        fake.freq = 0;
        debug = dbg;
        probe_config cfg;
        cfg.live = 1;
        cfg.adaptive = 1;
        cfg.cross_check = 0;
        start_adaptive(cfg);
        capture out;
        capture err;
        run_notes notes{err.f};
        std::array<std::size_t, 3> writes{};
        for (std::uint32_t k = 0; k < 3; ++k) {
            ASSERT_TRUE(evaluate_quiet(k, cfg, out.f, notes));
            writes[k] = fake.n_sync_writes;
        }
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(notes.record.decisions, 2u);
        EXPECT_TRUE(notes.record.consistent);
        EXPECT_DOUBLE_EQ(notes.record.band_low_us, -1.0);
        EXPECT_DOUBLE_EQ(notes.record.band_high_us, 1.0);
        if (dbg != 0) {
            EXPECT_EQ(fake.n_sync_writes, 0u);
            continue;
        }
        EXPECT_EQ(writes[0], 0u);
        EXPECT_EQ(writes[1], 1u);
        EXPECT_EQ(writes[2], 2u);
        EXPECT_EQ(fake.sync_writes[0].maxerror_us, 50005);
        EXPECT_EQ(fake.sync_writes[0].esterror_us, 2);
        EXPECT_EQ(std::string(discipline_name(cfg)), "adaptive");
    }
    debug = 0;
}

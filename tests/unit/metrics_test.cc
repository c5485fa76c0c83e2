// SPDX-License-Identifier: BSD-2-Clause
// The run's record as a Prometheus text file, read back as --status reads
// it, and the writer's reports of a file it cannot write.
#include "metrics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "capture.h"
#include "fake_store.h"
#include "messages.h"
#include "phaselock.h"

namespace {

// Hands the caller a copy of just the bytes format_metrics counted, so the static buffer may be
// reused by the next call without changing text already returned. A count of 0, which
// format_metrics gives when the text does not fit, comes out as an empty string.
std::string text_of(const run_record& rec)
{
    static char buf[8192];
    const std::size_t n = format_metrics(rec, buf);
    return std::string(buf, n);
}

bool has_line(const std::string& text, const std::string& line)
{
    // The added line ends make this a match of a whole line: "vorlok_requests_total 3" is not
    // found in "vorlok_requests_total 30". The one put before the text lets its first line match
    // too; the last line matches only if it ends in a newline of its own.
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A run after some replies and a decision: 2024-01-01T00:00:00.5Z is NTP
// 3913056000.5.
run_record busy_run()
{
    run_record rec;
    rec.version = "0.2.0";
    rec.server = "ntp.example.net";
    rec.discipline = "convex-hull";
    rec.interval_s = 64;
    // Seconds and microseconds, printed as 1704067100.250000. This is about 100 s before the reply
    // below, so a start time and a reply time that were mixed up would show.
    rec.start = {1704067100, 250000};
    note_request(rec);
    note_request(rec);
    note_request(rec);
    // The reason's text picks the outcome label it is counted under: "ORG!=sent" goes to
    // not_our_request and "STRATUM==0" to stratum_zero. Different counts, 1 and 2, keep the two
    // labels from passing for each other.
    note_rejection(rec, "ORG!=sent");
    note_rejection(rec, "STRATUM==0");
    note_rejection(rec, "STRATUM==0");
    note_freq(rec, -1245184);   // -19 ppm
    // After the arrival time come offset, round trip, root delay and root dispersion, all in
    // microseconds, then the stratum. The text has them in seconds, so 123.5 becomes 0.0001235.
    note_reply(rec, {3913056000u, 2147483648u}, 123.5, 1589.4, 976.5625, 433.9, 2);
    decision_report rep{};
    rep.outcome = decision_outcome::decided;
    rep.phase_low_us = -12.5;
    rep.phase_high_us = 30.25;
    // The report carries running totals, which the record takes over as they are rather than
    // adding to its own: 7 here and 8 in a later report end as 8.
    rep.decisions = 7;
    rep.inconsistent = 2;
    note_decision(rec, rep, {3913056000u, 2147483648u});
    return rec;
}

}  // namespace

TEST(format_metrics, a_fresh_run_has_its_counters_and_no_reply_gauges)
{
    run_record rec;
    rec.version = "0.2.0";
    rec.server = "a\"b\\c\nd";   // a name as typed, escaped as the format wants
    rec.discipline = "convex-hull";
    rec.interval_s = 600;
    const std::string text = text_of(rec);
    // The quote, the backslash and the line end in the name each become two characters. A raw line
    // end would split the sample in two, and a raw quote would close the label early.
    EXPECT_TRUE(has_line(text, "vorlok_info{version=\"0.2.0\",server=\"a\\\"b\\\\c\\nd\","
                               "discipline=\"convex-hull\"} 1"));
    EXPECT_TRUE(has_line(text, "vorlok_poll_interval_seconds 600"));
    // Counters are written from the start, at 0, so the first event shows as a rise from 0 and not
    // as a series that appears at 1.
    EXPECT_TRUE(has_line(text, "vorlok_requests_total 0"));
    EXPECT_TRUE(has_line(text, "vorlok_replies_total{outcome=\"accepted\"} 0"));
    EXPECT_TRUE(has_line(text, "vorlok_replies_total{outcome=\"stratum_zero\"} 0"));
    // The limit is a ratio like the adjustment, 0.00025 being 250 ppm. It is present even though
    // no frequency has been noted.
    EXPECT_TRUE(has_line(text, "vorlok_frequency_limit_ratio 0.00025"));
    EXPECT_TRUE(has_line(text, "vorlok_decisions_total 0"));
    // Nothing measured yet: no gauge of a reply, a frequency or a decision
    // (a last-reply time of 0 would make every alert on its age fire).
    for (const char* absent : {"vorlok_last_reply_timestamp_seconds", "vorlok_offset_seconds",
                               "vorlok_frequency_adjustment_ratio",
                               "vorlok_last_decision_consistent", "vorlok_phase_band_low"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST(format_metrics, samples_in_base_units_each_after_its_help_and_type)
{
    const std::string text = text_of(busy_run());
    const char* lines[] = {
        "vorlok_start_time_seconds 1704067100.250000",
        "vorlok_requests_total 3",
        "vorlok_replies_total{outcome=\"accepted\"} 1",
        "vorlok_replies_total{outcome=\"not_our_request\"} 1",
        "vorlok_replies_total{outcome=\"stratum_zero\"} 2",
        "vorlok_replies_total{outcome=\"leap_alarm\"} 0",
        "vorlok_last_reply_timestamp_seconds 1704067200.500000",
        "vorlok_offset_seconds 0.0001235",
        "vorlok_round_trip_seconds 0.0015894",
        "vorlok_error_bar_seconds 0.0020233",          // 1589.4 + 433.9 us
        "vorlok_root_delay_seconds 0.0009765625",
        "vorlok_root_dispersion_seconds 0.0004339",
        "vorlok_stratum 2",
        "vorlok_frequency_adjustment_ratio -1.9e-05",   // -1245184 / 65536 = -19 ppm
        "vorlok_decisions_total 7",
        "vorlok_inconsistent_decisions_total 2",
        "vorlok_last_decision_timestamp_seconds 1704067200.500000",
        "vorlok_last_decision_consistent 1",
        "vorlok_phase_band_low_seconds -1.25e-05",
        "vorlok_phase_band_high_seconds 3.025e-05",
    };
    for (const char* line : lines)
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    // Every sample's metric has its HELP and TYPE lines before it.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // This has to stop the test: with no line end found, end + 1 wraps round to 0 and the loop
        // would start over without end.
        ASSERT_NE(end, std::string::npos) << "the text ends inside a line";
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line[0] == '#')
            continue;
        // The name ends at the brace of a labelled sample or at the blank before a plain value,
        // whichever comes first, so every vorlok_replies_total line is looked up under the one
        // name.
        const std::string name = line.substr(0, line.find_first_of("{ "));
        // The blank after the name keeps a longer metric with the same beginning from matching. A
        // missing TYPE line gives npos, the largest value, so the comparison with at below fails
        // for it as well.
        const std::size_t type = text.find("# TYPE " + name + " ");
        EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
        EXPECT_LT(type, at) << name;
    }
}

TEST(format_metrics, an_inconsistent_decision_drops_the_band_and_a_small_buffer_gives_nothing)
{
    run_record rec = busy_run();
    decision_report rep{};
    rep.outcome = decision_outcome::inconsistent;
    rep.decisions = 8;
    rep.inconsistent = 3;
    // The record still holds the band of the earlier decision, -12.5 to 30.25 us. An inconsistent
    // decision has to take it out of the text, or readers would see an old band beside the new
    // timestamp.
    note_decision(rec, rep, {3913056064u, 0});
    const std::string text = text_of(rec);
    EXPECT_TRUE(has_line(text, "vorlok_last_decision_consistent 0"));
    EXPECT_TRUE(has_line(text, "vorlok_inconsistent_decisions_total 3"));
    // The name is cut before _low and _high, so one search covers both gauges.
    EXPECT_EQ(text.find("vorlok_phase_band"), std::string::npos);
    // A call that only stored its sample leaves the record as it was.
    rep.outcome = decision_outcome::none;
    // A count that would stand out if the record took it; the 8 checked below is from the decision
    // before.
    rep.decisions = 99;
    note_decision(rec, rep, {3913056128u, 0});
    EXPECT_EQ(rec.decisions, 8u);
    // Far too short for the text. The writer gives all or nothing: 0 here, not the first 100
    // bytes, which would end inside a line.
    char small[100];
    EXPECT_EQ(format_metrics(rec, small), 0u);
}

TEST(read_metrics, reads_back_what_the_run_wrote)
{
    // A comment and another program's metric come first, so the reader has to pass over lines that
    // are not its own before it reaches vorlok_info.
    const std::string text = "# a comment\nnode_time_seconds 1.7e9\n" + text_of(busy_run());
    metrics_view v;
    ASSERT_TRUE(read_metrics(text, v));
    EXPECT_STREQ(v.version, "0.2.0");
    EXPECT_STREQ(v.server, "ntp.example.net");
    EXPECT_STREQ(v.discipline, "convex-hull");
    EXPECT_EQ(v.requests, 3);
    EXPECT_EQ(v.accepted, 1);
    // The sum over the outcomes other than accepted: 1 not_our_request and 2 stratum_zero.
    EXPECT_EQ(v.rejected, 3);
    EXPECT_TRUE(v.has_reply);
    EXPECT_DOUBLE_EQ(v.last_reply_s, 1704067200.5);
    EXPECT_DOUBLE_EQ(v.offset_s, 123.5e-6);
    EXPECT_DOUBLE_EQ(v.error_bar_s, 2023.3e-6);
    EXPECT_EQ(v.stratum, 2);
    EXPECT_TRUE(v.has_decision);
    EXPECT_EQ(v.consistent, 1);
    EXPECT_TRUE(v.has_band);
    EXPECT_DOUBLE_EQ(v.band_low_s, -12.5e-6);
    EXPECT_EQ(v.decisions, 7);
    EXPECT_EQ(v.inconsistent, 2);
}

TEST(read_metrics, refuses_what_is_not_a_metrics_file)
{
    const char* cases[] = {
        "",
        "# HELP x y\n",
        "vorlok_requests_total 3\n",                               // no vorlok_info
        "vorlok_info{version=\"1\",server=\"s\"} 1\n",             // a label missing
        "vorlok_info{version=\"1\",server=\"s,discipline=\"d\"} 1\n",   // a quote missing
        "vorlok_info{version=\"1\",server=\"s\",discipline=\"d\"} 1\nvorlok_stratum two\n",
        "vorlok_info{version=\"1\",server=\"s\",discipline=\"d\"} 1\nvorlok_stratum\n",
        "vorlok_info{version=\"1\",server=\"s\",discipline=\"d\"\n",
        "vorlok_info{version=\"1\",server=\"s\",discipline=\"d\"} 1\n"
        "vorlok_replies_total{reason=\"x\"} 1\n",
    };
    for (const char* text : cases) {
        // A new view for each case, so that nothing read from one text can help the next one pass.
        metrics_view v;
        EXPECT_FALSE(read_metrics(text, v)) << text;
    }
    // A brace inside a quoted value, escaped quotes, and a timestamp.
    metrics_view v;
    // vorlok_info alone is enough for a good file. The closing brace is looked for outside the
    // quotes, the escaped quote is turned back into a plain one, and a timestamp may follow the
    // value.
    ASSERT_TRUE(read_metrics(
        "vorlok_info{version=\"1\",server=\"a}b\\\"c\",discipline=\"d\"} 1 1704067200000\n", v));
    EXPECT_STREQ(v.server, "a}b\"c");
}

TEST(publish_metrics, a_failure_is_told_once_and_so_is_the_recovery)
{
    // The prefix setting is shared by the whole test program, so it is kept here and put back at
    // the end.
    const bool was = journal_prefix();
    set_journal_prefix(true);
    reset_store();
    capture err;
    metrics_output to{"/run/vorlok/metrics.prom"};
    const run_record rec = busy_run();
    // A first write that works is silent: good news is told only after a failure. The file must
    // hold the same bytes as format_metrics gives.
    publish_metrics(rec, to, err.f);
    EXPECT_EQ(store.files["/run/vorlok/metrics.prom"], text_of(rec));
    EXPECT_EQ(store.last_mode, 0644u);   // for node_exporter and --status to read
    store.write_error = ENOSPC;
    publish_metrics(rec, to, err.f);
    publish_metrics(rec, to, err.f);   // the same failure again: not told again
    store.write_error = EACCES;
    publish_metrics(rec, to, err.f);   // another one is
    store.write_error = 0;
    store.write_not_regular = true;    // a link, a folder: never replaced
    publish_metrics(rec, to, err.f);
    store.write_not_regular = false;
    publish_metrics(rec, to, err.f);
    publish_metrics(rec, to, err.f);
    EXPECT_EQ(err.text(),
              "<4>vorlok: /run/vorlok/metrics.prom: No space left on device: metrics not "
              "written; live mode goes on\n"
              "<4>vorlok: /run/vorlok/metrics.prom: Permission denied: metrics not written; "
              "live mode goes on\n"
              "<4>vorlok: /run/vorlok/metrics.prom: not a regular file: metrics not written; "
              "live mode goes on\n"
              "<5>vorlok: /run/vorlok/metrics.prom: metrics written again\n");
    // One good write, two with ENOSPC, one with EACCES, one refused as not regular and two good
    // ones make 7. Only the message is held back on a repeated failure; the write is tried every
    // time.
    EXPECT_EQ(store.writes.size(), 7u);
    // Without a path there is nowhere to write, and the count of writes stays at 7.
    metrics_output none;
    publish_metrics(rec, none, err.f);
    EXPECT_EQ(store.writes.size(), 7u);
    set_journal_prefix(was);
}

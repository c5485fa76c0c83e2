// SPDX-License-Identifier: BSD-2-Clause
// vorlok --status against the fake kernel and the fake metrics file: the
// lines, the exit status, and the dates it prints.
#include "status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "capture.h"
#include "fake_kernel.h"
#include "fake_store.h"
#include "metrics.h"
#include "phaselock.h"

namespace {

// The two streams are kept apart so that a test can tell an error message from a report line.
struct report {
    int status;
    std::string out, err;
};

// The path is fixed: the tests store their file under the same "/m.prom" and expect that name in
// the messages.
report run_status()
{
    capture out;
    capture err;
    const int status = print_status(out.f, err.f, "/m.prom");
    return {status, out.text(), err.text()};
}

// The kernel part of the report straight after reset_fake, shared by the tests that leave the fake
// kernel's clock state alone.
const char* const unsynced_kernel =
    "synchronised: no\n"
    "clock_state: TIME_ERROR\n"
    "status: 0x0040 UNSYNC\n"
    "max_error_us: 16000000\n"
    "estimated_error_us: 16000000\n"
    "frequency_ppm: 0.000000\n";

// Both fakes are globals, so without the reset a file or a refusal set by one test would still be
// there in the next.
class status : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_fake();
        reset_store();
    }
};

}  // namespace

TEST_F(status, the_kernel_alone_when_no_run_keeps_a_file)
{
    const report r = run_status();
    // Status 1 comes from the unsynchronised clock. The missing file is no error: it is told on
    // the normal output and err stays empty.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(unsynced_kernel) +
                         "metrics: none (/m.prom: No such file or directory)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(store.reads, 1);
}

TEST_F(status, a_synchronised_kernel_and_what_the_run_measured)
{
    // 0x2001 is NANO (0x2000) with PLL (0x0001). The frequency below is in units of 1/65536 ppm,
    // so -1245184 prints as -19.
    fake.sync = {0, 0x2001, 1234, 56, 0};
    fake.freq = -1245184;
    // The second number is a fraction of 2^32, so 2147483648 is half a second. The reply noted
    // below is at 3913056000.5, which makes its age 42 s.
    fake.now = {3913056042u, 2147483648u};   // 2024-01-01T00:00:42.5Z
    // The file is made by the program's own note and format functions, so this also checks that
    // the reader understands what the writer produces.
    run_record rec;
    rec.version = "0.2.0";
    rec.server = "ntp.example.net";
    rec.discipline = "convex-hull";
    note_request(rec);
    note_request(rec);
    note_rejection(rec, "LI==3");
    // The error bar expected below is the round trip plus the 433.9: 1589.44 + 433.9 = 2023.34,
    // printed as 2023.3.
    note_reply(rec, {3913056000u, 2147483648u}, -12.34, 1589.44, 0.0, 433.9, 2);
    decision_report rep{};
    rep.outcome = decision_outcome::decided;
    rep.phase_low_us = -20.0;
    rep.phase_high_us = 4.5;
    rep.decisions = 3;
    rep.inconsistent = 1;
    note_decision(rec, rep, {3913056000u, 0});
    char text[8192];
    // The returned length bounds the copy, so the unwritten rest of the buffer stays out of the
    // file.
    store.files["/m.prom"].assign(text, format_metrics(rec, text));
    const report r = run_status();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "synchronised: yes\n"
              "clock_state: TIME_OK\n"
              "status: 0x2001 PLL NANO\n"
              "max_error_us: 1234\n"
              "estimated_error_us: 56\n"
              "frequency_ppm: -19.000000\n"
              "metrics: /m.prom\n"
              "version: 0.2.0\n"
              "server: ntp.example.net\n"
              "discipline: convex-hull\n"
              "requests: 2\n"
              "replies_accepted: 1\n"
              "replies_rejected: 1\n"
              "last_reply: 2024-01-01T00:00:00.500Z\n"
              "last_reply_age_s: 42\n"
              "offset_us: -12.3\n"
              "round_trip_us: 1589.4\n"
              "error_bar_us: 2023.3\n"
              "stratum: 2\n"
              "last_decision: decided\n"
              "phase_band_us: -20.0 4.5\n"
              "decisions: 3\n"
              "inconsistent_decisions: 1\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(status, errors_give_status_2)
{
    // A null text stands for a file of 20000 characters, made in the loop.
    struct {
        const char* what;
        int kernel_error;
        bool unreadable, not_regular;
        const char* text;
        const char* err;
    } cases[] = {
        {"the kernel refuses the read", EPERM, false, false, "", "adjtimex: Operation not permitted\n"},
        {"an unreadable file", 0, true, false, "", "/m.prom: Permission denied\n"},
        {"a link or a folder", 0, false, true, "", "/m.prom: not a regular file\n"},
        {"not a metrics file", 0, false, false, "hello\n", "/m.prom: not a vorlok metrics file\n"},
        {"a file too long to be one", 0, false, false, nullptr,
         "/m.prom: not a vorlok metrics file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole test, not once for each row, so the loop must clear the
        // previous row's refusal and kernel error itself.
        reset_fake();
        reset_store();
        fake.sync_read_error = c.kernel_error;
        // Set in every row, but only the unreadable file is expected to print it, as "Permission
        // denied".
        errno = EACCES;   // what the refused open leaves
        if (c.unreadable)
            store.refusals["/m.prom"] = file_read::unreadable;
        if (c.not_regular)
            store.refusals["/m.prom"] = file_read::not_regular;
        // The refused rows get a file as well, so their messages must come from the refusal and
        // not from a missing file.
        store.files["/m.prom"] = c.text != nullptr ? c.text : std::string(20000, 'x');
        const report r = run_status();
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // A bad metrics file must not cost the user the kernel's lines. The cut at "metrics:"
        // keeps what comes before it, or the whole output if the word isn't there.
        if (c.kernel_error == 0) {
            EXPECT_EQ(r.out.substr(0, r.out.find("metrics:")), unsynced_kernel);
        }
    }
}

TEST(format_iso8601, utc_with_milliseconds)
{
    // Rounding 1704067199.9999 would move the date into the next year. For -0.001, cutting toward
    // zero would give 1970 instead of the millisecond before it. 1e300 is far beyond any calendar
    // date and must give a word, not a garbled year.
    struct {
        double unix_s;
        const char* text;
    } cases[] = {
        {0.0, "1970-01-01T00:00:00.000Z"},
        {951782400.0, "2000-02-29T00:00:00.000Z"},       // a leap day of a century year
        {1704067199.9999, "2023-12-31T23:59:59.999Z"},   // milliseconds cut, not rounded
        {1704067200.5, "2024-01-01T00:00:00.500Z"},
        {-0.001, "1969-12-31T23:59:59.999Z"},            // before 1970, toward the past
        {4294967295.0, "2106-02-07T06:28:15.000Z"},      // the last second NTP era 0 maps to
        {1e300, "unknown"},
    };
    for (const auto& c : cases) {
        // A date takes 24 characters and the terminator, so 40 leaves room.
        char out[40];
        format_iso8601(c.unix_s, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.unix_s;
    }
}

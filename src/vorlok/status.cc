// SPDX-License-Identifier: BSD-2-Clause
// The status report. Plain reading and printing; the kernel through
// kernel_clock.h, the metrics file through metrics_file.h.
#include "status.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kernel_clock.h"
#include "messages.h"
#include "metrics.h"
#include "state_store.h"

namespace {

// Room for a metrics file, for the whole process.
char file_text[16384];

// Days since 1970-01-01 to the civil date (proleptic Gregorian), for any
// day of the range a double's seconds give here.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    // Counts days from 0000-03-01 instead of 1970-01-01, so that a leap day is the last day of its
    // year and the month lengths before it never shift. Day 0 becomes 719468: era 4, doe 135080,
    // yoe 369, doy 306, mp 10, which gives 1 January 1970.
    z += 719468;
    // Division truncates toward zero, so a negative z is first lowered by 146096 to get the floor;
    // otherwise doe would be negative and wrap in the cast to unsigned.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);                   // [0, 146096]
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    // Months count from March as 0; five of them in a row, March to July, hold 153 days.
    const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began the March before, hence the added 1.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

void print_kernel(std::FILE* out, const kernel_sync& k)
{
    std::fprintf(out, "synchronised: %s\n", kernel_synchronised(k) ? "yes" : "no");
    std::fprintf(out, "clock_state: %s\n", clock_state_name(k.state));
    std::fputs("status: ", out);
    print_status_bits(out, k.status);
    std::fputc('\n', out);
    std::fprintf(out, "max_error_us: %lld\n", static_cast<long long>(k.maxerror_us));
    std::fprintf(out, "estimated_error_us: %lld\n", static_cast<long long>(k.esterror_us));
    // The kernel's frequency is in units of 2^-16 ppm: 98304 prints as 1.500000.
    std::fprintf(out, "frequency_ppm: %.6f\n", static_cast<double>(k.freq) / 65536.0);
}

void print_measured(std::FILE* out, const metrics_view& v, double now_s)
{
    std::fprintf(out, "version: %s\nserver: %s\ndiscipline: %s\n", v.version, v.server,
                 v.discipline);
    std::fprintf(out, "requests: %.0f\nreplies_accepted: %.0f\nreplies_rejected: %.0f\n",
                 v.requests, v.accepted, v.rejected);
    // Without a reply the age, offset, round trip, error bar and stratum lines are left out
    // altogether, not printed as zeros.
    if (v.has_reply) {
        char when[40];
        format_iso8601(v.last_reply_s, when, sizeof when);
        // The floor keeps %.0f from rounding up: an age of 59.7 s prints as 59.
        std::fprintf(out, "last_reply: %s\nlast_reply_age_s: %.0f\n", when,
                     std::floor(now_s - v.last_reply_s));
        std::fprintf(out, "offset_us: %.1f\nround_trip_us: %.1f\nerror_bar_us: %.1f\n",
                     v.offset_s * 1e6, v.round_trip_s * 1e6, v.error_bar_s * 1e6);
        std::fprintf(out, "stratum: %.0f\n", v.stratum);
    } else {
        std::fputs("last_reply: none\n", out);
    }
    const char* decision = !v.has_decision ? "none" : v.consistent != 0 ? "decided" : "inconsistent";
    std::fprintf(out, "last_decision: %s\n", decision);
    if (v.has_decision && v.consistent != 0 && v.has_band)
        std::fprintf(out, "phase_band_us: %.1f %.1f\n", v.band_low_s * 1e6, v.band_high_s * 1e6);
    std::fprintf(out, "decisions: %.0f\ninconsistent_decisions: %.0f\n", v.decisions,
                 v.inconsistent);
}

// The metrics part: true unless the file is there and cannot be read as one.
bool print_metrics(std::FILE* out, std::FILE* err, const char* path, double now_s)
{
    std::size_t n = 0;
    const file_read r = read_small_file(path, file_text, n);
    // A missing file is no failure: the exit status then depends on the kernel alone.
    if (r == file_read::missing) {
        std::fprintf(out, "metrics: none (%s: %s)\n", path, std::strerror(ENOENT));
        return true;
    }
    std::fprintf(out, "metrics: %s\n", path);
    if (r == file_read::unreadable) {
        say_errno(err, priority::err, path);
        return false;
    }
    if (r == file_read::not_regular) {   // a folder, a link: read through nothing
        say(err, priority::err, "%s: not a regular file\n", path);
        return false;
    }
    metrics_view v;
    // A file that fills the buffer may go on past it: no metrics file.
    if (n >= sizeof file_text || !read_metrics({file_text, n}, v)) {
        say(err, priority::err, "%s: not a vorlok metrics file\n", path);
        return false;
    }
    // Reached only once the whole text has parsed, so a rejected file leaves no measured values on
    // out.
    print_measured(out, v, now_s);
    return true;
}

}  // namespace

// The range test is a negated "less than" so that not-a-number, which fails every ordered
// comparison, gives "unknown" too. The bound also keeps the milliseconds below 10^17, well inside
// 64 bits, and the year to seven digits.
void format_iso8601(double unix_s, char* out, std::size_t size)
{
    // Whole milliseconds, cut toward the past; beyond +-10^14 s it is no date.
    if (!(std::fabs(unix_s) < 1e14)) {
        (void)std::snprintf(out, size, "unknown");
        return;
    }
    const auto ms = static_cast<std::int64_t>(std::floor(unix_s * 1000.0));
    // Seconds and days both round down, which keeps the time of day and the milliseconds
    // non-negative before 1970. For -0.5 s, ms is -500, s is -1, days is -1 and sod is 86399:
    // 1969-12-31T23:59:59.500Z.
    const std::int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    const std::int64_t sod = s - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, y, m, d);
    (void)std::snprintf(out, size, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(y), m, d, static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                  static_cast<long long>(ms - s * 1000));
}

int print_status(std::FILE* out, std::FILE* err, const char* metrics_path)
{
    kernel_sync k;
    // Read before anything is printed, so a failure here leaves out empty.
    if (!read_kernel_sync(k)) {
        say_errno(err, priority::err, "adjtimex");
        return 2;
    }
    print_kernel(out, k);
    const unix_moment now = unix_of(vlk_now());
    const double now_s = static_cast<double>(now.seconds) + now.usec * 1e-6;
    const bool metrics_ok = print_metrics(out, err, metrics_path, now_s);
    // A bad metrics file outranks the kernel's answer: 2 is returned even when the clock is
    // synchronised, with the kernel's part already printed.
    if (!metrics_ok)
        return 2;
    // Judged from the same reading that print_kernel showed, so the exit status agrees with the
    // "synchronised" line.
    return kernel_synchronised(k) ? 0 : 1;
}

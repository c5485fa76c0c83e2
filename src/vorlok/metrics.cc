// SPDX-License-Identifier: BSD-2-Clause
// The run's record, the metrics file made from it and read back. Plain
// formatting and parsing; the file itself goes through metrics_file.h.
//
// The format is Prometheus's text exposition format (version 0.0.4): for
// each metric a "# HELP" and a "# TYPE" line, then its samples, one a line,
// "name{label="value",...} value". Values are in base units (seconds,
// ratios), counters end in _total, and every name starts with vorlok_.
#include "metrics.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "phaselock.h"
#include "state_store.h"

const std::array<reply_outcome_name, n_reply_outcomes> reply_outcomes = {{
    {"accepted", nullptr},
    {"leap_alarm", "LI==3"},
    {"old_version", "VN<3"},
    {"not_server", "MODE!=3"},
    {"not_our_request", "ORG!=sent"},
    {"no_transmit_time", "XMT==0"},
    {"root_delay", "abs(DELAY)>65536"},
    {"root_dispersion", "abs(DISP)>65536"},
    {"stratum_zero", "STRATUM==0"},
}};

namespace {

constexpr double s_per_us = 1e-6;
constexpr int not_regular_failure = -1;   // a path that is no regular file, as failing
constexpr double ratio_per_freq_unit = 1e-6 / 65536.0;   // ppm * 65536 to a ratio

// Room for the whole file, for the whole process: nothing is allocated.
char file_text[8192];

// Appends to a fixed buffer; remembers when it ran out of room.
struct text_out {
    char* at;
    std::size_t left;
    bool full = false;
};

// A printf-style function, its formats checked by the attribute.
__attribute__((format(printf, 2, 3))) void put(text_out& t, const char* fmt,   // NOLINT(cert-dcl50-cpp)
                                               ...)
{
    if (t.full)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(t.at, t.left, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= t.left) {
        t.full = true;
        return;
    }
    t.at += n;
    t.left -= static_cast<std::size_t>(n);
}

// A sample value as the format writes numbers: NaN, +Inf and -Inf by name,
// anything else with 9 significant digits.
void put_number(text_out& t, double v)
{
    if (std::isnan(v))
        put(t, "NaN");
    else if (std::isinf(v))
        put(t, v > 0 ? "+Inf" : "-Inf");
    else
        put(t, "%.9g", v);
}

void put_family(text_out& t, const char* name, const char* type, const char* help)
{
    put(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void put_gauge(text_out& t, const char* name, const char* help, double v)
{
    put_family(t, name, "gauge", help);
    put(t, "%s ", name);
    put_number(t, v);
    put(t, "\n");
}

void put_counter(text_out& t, const char* name, const char* help, std::uint64_t v)
{
    put_family(t, name, "counter", help);
    put(t, "%s %llu\n", name, static_cast<unsigned long long>(v));
}

void put_moment(text_out& t, const char* name, const char* help, unix_moment m)
{
    put_family(t, name, "gauge", help);
    put(t, "%s %u.%06u\n", name, m.seconds, m.usec);
}

// A label value with backslash, double quote and newline escaped.
void put_label(text_out& t, const char* value)
{
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '\\')
            put(t, "\\\\");
        else if (*p == '"')
            put(t, "\\\"");
        else if (*p == '\n')
            put(t, "\\n");
        else
            put(t, "%c", *p);
    }
}

void put_run(text_out& t, const run_record& rec)
{
    put_family(t, "vorlok_info", "gauge",
               "The run: its version, server and frequency discipline (always 1).");
    put(t, "vorlok_info{version=\"");
    put_label(t, rec.version);
    put(t, "\",server=\"");
    put_label(t, rec.server);
    put(t, "\",discipline=\"");
    put_label(t, rec.discipline);
    put(t, "\"} 1\n");
    put_moment(t, "vorlok_start_time_seconds", "When the run started, Unix time.", rec.start);
    put_gauge(t, "vorlok_poll_interval_seconds", "Time between two requests.", rec.interval_s);
    put_counter(t, "vorlok_requests_total", "Requests sent to the server.", rec.requests);
    put_family(t, "vorlok_replies_total", "counter",
               "Replies evaluated: accepted, or rejected by the check named.");
    for (std::size_t i = 0; i < n_reply_outcomes; ++i)
        put(t, "vorlok_replies_total{outcome=\"%s\"} %llu\n", reply_outcomes[i].label,
            static_cast<unsigned long long>(rec.replies[i]));
}

void put_reply(text_out& t, const run_record& rec)
{
    if (!rec.replied)
        return;
    put_moment(t, "vorlok_last_reply_timestamp_seconds",
               "Arrival of the last accepted reply, Unix time.", rec.last_reply);
    put_gauge(t, "vorlok_offset_seconds",
              "The server's clock minus this one at the last accepted reply.",
              rec.offset_us * s_per_us);
    put_gauge(t, "vorlok_round_trip_seconds", "Round trip of the last accepted reply.",
              rec.round_trip_us * s_per_us);
    put_gauge(t, "vorlok_error_bar_seconds",
              "Error bar of the last accepted reply: round trip plus root dispersion.",
              rec.error_bar_us * s_per_us);
    put_gauge(t, "vorlok_root_delay_seconds", "The server's root delay at the last accepted reply.",
              rec.root_delay_us * s_per_us);
    put_gauge(t, "vorlok_root_dispersion_seconds",
              "The server's root dispersion at the last accepted reply.",
              rec.root_dispersion_us * s_per_us);
    put_gauge(t, "vorlok_stratum", "The server's stratum at the last accepted reply.",
              rec.stratum);
}

void put_discipline(text_out& t, const run_record& rec)
{
    if (rec.freq_known)
        put_gauge(t, "vorlok_frequency_adjustment_ratio",
                  "The kernel frequency adjustment as the run last wrote or read it.",
                  rec.freq * ratio_per_freq_unit);
    put_gauge(t, "vorlok_frequency_limit_ratio",
              "The largest frequency adjustment the discipline asks for either way.",
              rec.freq_limit_ratio);
    put_counter(t, "vorlok_decisions_total", "Decisions of the frequency discipline.",
                rec.decisions);
    put_counter(t, "vorlok_inconsistent_decisions_total",
                "Decisions that found no frequency consistent with every sample.",
                rec.inconsistent);
    if (!rec.decided_once)
        return;
    put_moment(t, "vorlok_last_decision_timestamp_seconds",
               "Arrival of the sample of the last decision, Unix time.", rec.last_decision);
    put_gauge(t, "vorlok_last_decision_consistent",
              "1 when the last decision found a frequency band, 0 when it was inconsistent.",
              rec.consistent ? 1 : 0);
    if (!rec.consistent)
        return;
    put_gauge(t, "vorlok_phase_band_low_seconds",
              "Lowest offset the last decision allows at its sample.", rec.band_low_us * s_per_us);
    put_gauge(t, "vorlok_phase_band_high_seconds",
              "Highest offset the last decision allows at its sample.",
              rec.band_high_us * s_per_us);
}

}  // namespace

void note_request(run_record& rec)
{
    ++rec.requests;
}

void note_rejection(run_record& rec, const char* reason)
{
    for (std::size_t i = 1; i < n_reply_outcomes; ++i)
        if (std::strcmp(reply_outcomes[i].reason, reason) == 0)
            ++rec.replies[i];
}

void note_reply(run_record& rec, ntp_stamp arrival, double offset_us, double round_trip_us,
                double root_delay_us, double root_dispersion_us, int stratum)
{
    ++rec.replies[0];
    rec.replied = true;
    rec.last_reply = unix_of(arrival);
    rec.offset_us = offset_us;
    rec.round_trip_us = round_trip_us;
    rec.error_bar_us = round_trip_us + root_dispersion_us;
    rec.root_delay_us = root_delay_us;
    rec.root_dispersion_us = root_dispersion_us;
    rec.stratum = stratum;
}

void note_freq(run_record& rec, std::int32_t freq)
{
    rec.freq_known = true;
    rec.freq = freq;
}

void note_decision(run_record& rec, const decision_report& rep, ntp_stamp arrival)
{
    if (rep.outcome == decision_outcome::none)
        return;
    rec.decided_once = true;
    rec.consistent = rep.outcome == decision_outcome::decided;
    rec.last_decision = unix_of(arrival);
    rec.decisions = rep.decisions;
    rec.inconsistent = rep.inconsistent;
    if (rec.consistent) {
        rec.band_low_us = rep.phase_low_us;
        rec.band_high_us = rep.phase_high_us;
    }
}

std::size_t format_metrics(const run_record& rec, std::span<char> out)
{
    text_out t{out.data(), out.size()};
    put_run(t, rec);
    put_reply(t, rec);
    put_discipline(t, rec);
    if (t.full)
        return 0;
    return out.size() - t.left;
}

void publish_metrics(const run_record& rec, metrics_output& to, std::FILE* err)
{
    if (to.path == nullptr)
        return;
    const std::size_t n = format_metrics(rec, file_text);
    // Mode 0644: the metrics are for node_exporter and every user to read.
    const file_write w = n == 0 ? file_write::failed : replace_file(to.path, {file_text, n}, 0644);
    const int why = w == file_write::done ? 0
                    : w == file_write::not_regular ? not_regular_failure
                    : n == 0 ? EOVERFLOW
                             : errno;
    if (why == to.failing)
        return;   // as before: told already, or all well
    if (why == not_regular_failure)
        say(err, priority::warning,
            "vorlok: %s: not a regular file: metrics not written; live mode goes on\n", to.path);
    else if (why != 0)
        say(err, priority::warning, "vorlok: %s: %s: metrics not written; live mode goes on\n",
            to.path, std::strerror(why));
    else
        say(err, priority::notice, "vorlok: %s: metrics written again\n", to.path);
    to.failing = why;
}

namespace {

// The part of s from at (at most its size) for n characters (or to its
// end): substr without the exception it would throw.
std::string_view part(std::string_view s, std::size_t at, std::size_t n = std::string_view::npos)
{
    at = std::min(at, s.size());
    return {s.data() + at, std::min(n, s.size() - at)};
}

// One sample line: its name, the text between the braces, its value.
struct sample_line {
    std::string_view name;
    std::string_view labels;
    double value = 0;
};

// "name{labels} value [timestamp]" or "name value [timestamp]"; false for
// anything else.
bool split_sample(std::string_view line, sample_line& out)
{
    const std::size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string_view::npos || name_end == 0)
        return false;
    out.name = part(line, 0, name_end);
    std::string_view rest = part(line, name_end);
    out.labels = {};
    if (rest[0] == '{') {
        // A closing brace inside a quoted value is escaped as no brace
        // would be: find the one outside quotes.
        bool quoted = false;
        std::size_t i = 1;
        for (; i < rest.size(); ++i) {
            if (quoted && rest[i] == '\\')
                ++i;
            else if (rest[i] == '"')
                quoted = !quoted;
            else if (!quoted && rest[i] == '}')
                break;
        }
        if (i >= rest.size())
            return false;
        out.labels = part(rest, 1, i - 1);
        rest = part(rest, i + 1);
    }
    if (rest.empty() || rest[0] != ' ')
        return false;
    rest = part(rest, 1);
    char number[64];
    const std::size_t len = std::min(rest.find(' '), rest.size());
    if (len == 0 || len >= sizeof number)
        return false;
    std::memcpy(number, rest.data(), len);
    number[len] = '\0';
    char* end = nullptr;
    out.value = std::strtod(number, &end);
    return end == number + len;
}

// The quoted value that starts at labels[at] (just after its opening
// quote), unescaped into out when out is not empty (cut to its size, NUL
// ended). Gives the index of the closing quote, or npos when there is none.
std::size_t quoted_value(std::string_view labels, std::size_t at, std::span<char> out)
{
    std::size_t n = 0;
    std::size_t i = at;
    for (; i < labels.size() && labels[i] != '"'; ++i) {
        char c = labels[i];
        if (c == '\\' && i + 1 < labels.size()) {
            c = labels[++i];
            if (c == 'n')
                c = '\n';
        }
        if (n + 1 < out.size())
            out[n++] = c;
    }
    if (!out.empty())
        out[n] = '\0';
    return i < labels.size() ? i : std::string_view::npos;
}

// The value of label key in a label text, unescaped into out (cut to its
// size); false when the label is not there or does not read.
bool label_value(std::string_view labels, std::string_view key, std::span<char> out)
{
    std::size_t at = 0;
    while (at < labels.size()) {
        const std::size_t eq = labels.find('=', at);
        if (eq == std::string_view::npos || eq + 1 >= labels.size() || labels[eq + 1] != '"')
            return false;
        const bool wanted = part(labels, at, eq - at) == key;
        const std::size_t end = quoted_value(labels, eq + 2, wanted ? out : std::span<char>{});
        if (end == std::string_view::npos)
            return false;   // no closing quote
        if (wanted)
            return true;
        at = end + 1;
        if (at < labels.size() && labels[at] == ',')
            ++at;
    }
    return false;
}

// One vorlok_ sample into the view; unknown names are passed over.
bool take_sample(const sample_line& s, metrics_view& v, bool& info)
{
    const std::string_view n = s.name;
    if (n == "vorlok_info") {
        info = label_value(s.labels, "version", v.version) &&
               label_value(s.labels, "server", v.server) &&
               label_value(s.labels, "discipline", v.discipline);
        return info;
    }
    if (n == "vorlok_replies_total") {
        char outcome[32];
        if (!label_value(s.labels, "outcome", outcome))
            return false;
        if (std::strcmp(outcome, "accepted") == 0)
            v.accepted = s.value;
        else
            v.rejected += s.value;
        return true;
    }
    struct field {
        const char* name;
        double* value;
        bool* present;
    };
    const field fields[] = {
        {"vorlok_requests_total", &v.requests, nullptr},
        {"vorlok_last_reply_timestamp_seconds", &v.last_reply_s, &v.has_reply},
        {"vorlok_offset_seconds", &v.offset_s, nullptr},
        {"vorlok_round_trip_seconds", &v.round_trip_s, nullptr},
        {"vorlok_error_bar_seconds", &v.error_bar_s, nullptr},
        {"vorlok_stratum", &v.stratum, nullptr},
        {"vorlok_last_decision_consistent", &v.consistent, &v.has_decision},
        {"vorlok_phase_band_low_seconds", &v.band_low_s, &v.has_band},
        {"vorlok_phase_band_high_seconds", &v.band_high_s, nullptr},
        {"vorlok_decisions_total", &v.decisions, nullptr},
        {"vorlok_inconsistent_decisions_total", &v.inconsistent, nullptr},
    };
    for (const field& f : fields) {
        if (n == f.name) {
            *f.value = s.value;
            if (f.present != nullptr)
                *f.present = true;
        }
    }
    return true;
}

}  // namespace

bool read_metrics(std::string_view text, metrics_view& out)
{
    metrics_view v;
    bool info = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = part(text, 0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : part(text, nl + 1);
        if (part(line, 0, 7) != "vorlok_")
            continue;   // comments, blank lines and other programs' samples
        sample_line s;
        if (!split_sample(line, s) || !take_sample(s, v, info))
            return false;
    }
    if (!info)
        return false;
    out = v;
    return true;
}

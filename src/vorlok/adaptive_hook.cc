// SPDX-License-Identifier: BSD-2-Clause
// The adaptive discipline in live mode and in replay. Live mode hands it the
// measurement line it is about to print, read back as replay reads a line,
// so that a log replayed gives the discipline the very numbers live mode
// gave it. No system calls here: the frequency goes through kernel_clock.h.
#include "adaptive_hook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel_clock.h"
#include "options.h"
#include "output.h"
#include "phaselock.h"

namespace {

// Kernel units times milliseconds to microseconds.
constexpr double kernel_ms_per_us = 65536.0 * 1000.0;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The second field as the program prints it: at least five digits, a
// point and the milliseconds ("09600.166", "09600.1000" in the last
// fraction units of a second). False for any other form.
bool printed_second_ms(const char* line, std::int64_t& ms)
{
    const char* p = line;
    while (is_blank(*p))
        ++p;
    while (*p >= '0' && *p <= '9')
        ++p;   // the day
    while (is_blank(*p))
        ++p;
    std::int64_t whole = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits)
        whole = whole * 10 + (*p - '0');
    if (digits == 0 || *p != '.')
        return false;
    ++p;
    std::int64_t frac = 0;
    int frac_digits = 0;
    for (; *p >= '0' && *p <= '9' && frac_digits < 5; ++p, ++frac_digits)
        frac = frac * 10 + (*p - '0');
    const bool three = frac_digits == 3;
    const bool thousand = frac_digits == 4 && frac == 1000;
    if (!(three || thousand) || !(is_blank(*p) || *p == '\0'))
        return false;
    ms = whole * 1000 + frac;
    return true;
}

// Replay's simulated phase from the previous line to until_ms, at the
// recorded frequency against the simulated one. A line out of time order,
// or one more than 12 days on, adds nothing (the discipline starts its
// window afresh there); the sum stays within +-2^61, which keeps every
// product and sum within 64 bits.
void gain_phase(replay_state& st, std::int32_t recorded, std::int64_t until_ms)
{
    constexpr std::int64_t longest_gap_ms = std::int64_t{1} << 30;
    constexpr std::int64_t bound = std::int64_t{1} << 61;
    const std::int64_t gap = until_ms - st.prev_ms;
    st.prev_ms = until_ms;
    if (gap <= 0 || gap > longest_gap_ms)
        return;
    const std::int64_t step = (std::int64_t{recorded} - st.fake_freq) * gap;   // < 2^62
    st.fake_kernel_phase = std::clamp(st.fake_kernel_phase + step, -bound, bound);
}

std::int64_t ms_of(ntp_stamp t)
{
    const time_of_day d = arrival_fields(t);
    return static_cast<std::int64_t>(d.day) * ms_per_day +
           static_cast<std::int64_t>(d.second) * 1000 + d.millis;
}

// The real-time clock now, in the milliseconds of the measurement lines.
std::int64_t now_ms()
{
    return ms_of(vlk_now());
}

}  // namespace

void start_adaptive(const probe_config& cfg)
{
    adaptive_settings set;
    set.fixed_min_delay = cfg.min_delay_given;
    set.min_delay_us = min_delay;
    adaptive_configure(process_adaptive(), set);
}

std::int64_t line_arrival_ms(const char* line, const line_fields& v)
{
    std::int64_t second_ms = 0;
    if (!printed_second_ms(line, second_ms)) {
        // Another form of number: the float that the scan read, to the
        // nearest millisecond; one beyond a day or not a number counts 0.
        const double s = static_cast<double>(v.second) * 1000.0;
        const bool in_range = s > -1e12 && s < 1e12;   // also false for not-a-number
        second_ms = in_range ? static_cast<std::int64_t>(s < 0.0 ? s - 0.5 : s + 0.5) : 0;
    }
    return static_cast<std::int64_t>(v.day) * ms_per_day + second_ms;
}

adaptive_sample sample_of_line(const char* line, const line_fields& v, bool stepped)
{
    return {line_arrival_ms(line, v), v.freq, v.skew,
            static_cast<double>(v.elapsed) - static_cast<double>(v.stall), stepped};
}

void feed_adaptive(const char* line, bool stepped, std::FILE* out, run_record& rec)
{
    line_fields v;
    (void)scan_measurement(line, v);   // the program's own line always scans
    const adaptive_sample s = sample_of_line(line, v, stepped);
    adaptive_state& ad = process_adaptive();
    // A correction that ends at or before this reply's millisecond ends
    // before it, as replay ends it, even when the reply came first.
    const std::int64_t ends = adaptive_pull_ends(ad);
    std::int32_t in_kernel = s.freq;   // the kernel's, as the line has it
    if (debug == 0 && ends >= 0 && ends <= s.arrival_ms) {
        in_kernel = adaptive_hold(ad, ends, out);
        note_freq(rec, set_freq(in_kernel));
    }
    const std::int32_t next = adaptive_decide(ad, s, out);
    if (debug == 0 && next != in_kernel)
        note_freq(rec, set_freq(next));
}

std::int64_t adaptive_pull_left_us(const probe_config& cfg)
{
    if (cfg.live == 0 || cfg.adaptive == 0 || debug != 0)
        return -1;
    const std::int64_t ends = adaptive_pull_ends(process_adaptive());
    if (ends < 0)
        return -1;
    const std::int64_t left_ms = ends - now_ms();
    return left_ms > 0 ? left_ms * 1000 : 0;
}

void adaptive_end_pull(const probe_config& cfg, std::FILE* out, run_record& rec)
{
    adaptive_state& ad = process_adaptive();
    const std::int64_t ends = adaptive_pull_ends(ad);
    if (adaptive_pull_left_us(cfg) != 0 || ends < 0)
        return;
    // The end as planned, not the moment of waking, is what the discipline
    // counts from, as replay does: the kernel ran at the correction a
    // millisecond or so longer, which its next samples measure.
    note_freq(rec, set_freq(adaptive_hold(ad, ends, out)));
    flush_output(out);
}

namespace {

// A "# adaptive" line of the recorded run: its decisions give the frequency
// it ran at from then on, its holds the moment it went back to the
// estimate alone. False for any other line.
bool read_own_line(replay_state& st, const char* line)
{
    constexpr char prefix[] = "# adaptive ";
    if (std::strncmp(line, prefix, sizeof prefix - 1) != 0)
        return false;
    const char* rest = line + sizeof prefix - 1;
    const char* k = std::strstr(rest, "computed_freq ");
    if (k == nullptr)
        return false;
    const std::int32_t freq = read_int32(k + std::strlen("computed_freq "));
    int day = 0;
    long second = 0;
    int ms = 0;
    // NOLINTNEXTLINE(cert-err34-c): the program's own line; its fields are checked by count
    if (std::sscanf(rest, "hold %d %ld.%d", &day, &second, &ms) == 3) {
        st.recorded_held_ms = static_cast<std::int64_t>(day) * ms_per_day +
                              static_cast<std::int64_t>(second) * 1000 + ms;
        return true;
    }
    st.recorded_decision = freq;
    st.recorded_decision_read = true;
    return true;
}

}  // namespace

bool replay_line_adaptive(replay_state& st, adaptive_state& ad, const char* line,
                          std::size_t len, std::FILE* out)
{
    line_fields v;
    if (!scan_measurement(line, v))
        return read_own_line(st, line);
    adaptive_sample s = sample_of_line(line, v, false);
    if (st.prev_ms == 0) {
        st.fake_freq = v.freq;
        st.prev_ms = s.arrival_ms;
    }
    // The phase the simulated frequency gains on the recorded one, kernel
    // units * ms, exact. Both may have changed once between two lines: the
    // recorded run where its "# adaptive hold" line says (before it, at its
    // last decision; after it, at this line's frequency), and the simulated
    // one where its own correction ran its course, as live mode ends it.
    const std::int64_t t = s.arrival_ms;
    const std::int64_t ends = adaptive_pull_ends(ad);
    const bool recorded_split = st.recorded_held_ms > st.prev_ms && st.recorded_held_ms <= t;
    const bool simulated_split = ends >= 0 && ends > st.prev_ms && ends <= t;
    std::int32_t recorded = recorded_split ? st.recorded_after_prev : v.freq;
    if (recorded_split && (!simulated_split || st.recorded_held_ms <= ends)) {
        gain_phase(st, recorded, st.recorded_held_ms);
        recorded = v.freq;
    }
    if (simulated_split) {
        gain_phase(st, recorded, ends);
        st.fake_freq = adaptive_hold(ad, ends, out);
    }
    if (recorded != v.freq) {
        gain_phase(st, recorded, st.recorded_held_ms);
        recorded = v.freq;
    }
    st.recorded_held_ms = 0;
    st.recorded_after_prev = st.recorded_decision_read ? st.recorded_decision : v.freq;
    st.recorded_decision_read = false;
    (void)std::fwrite(line, 1, len, out);
    gain_phase(st, recorded, t);
    s.freq = st.fake_freq;
    s.skew_us += static_cast<double>(st.fake_kernel_phase) / kernel_ms_per_us;
    st.fake_freq = adaptive_decide(ad, s, out);
    return true;
}

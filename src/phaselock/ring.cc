// SPDX-License-Identifier: BSD-2-Clause
// The sample ring and its phase history, and contemplate_data itself. The
// discipline's state lives here for the whole process, zero at start; no
// system calls, nothing allocated.
#include "discipline.h"

double min_delay = 800.0;   // us

namespace {

discipline_state state;   // d_ring, rp, valid, maxseg, minseg, df
std::FILE* output = nullptr;   // where contemplate_data prints; nullptr: stdout

constexpr int older(int slot) { return slot == 0 ? ring_size - 1 : slot - 1; }

// The band a decision stands on: its two cross lines bound the phase at the
// newest sample and the frequency error.
void report_band(decision_report& rep, const cross_lines& cross)
{
    const trend_line& a = cross.save_min;
    const trend_line& b = cross.save_max;
    rep.outcome = decision_outcome::decided;
    rep.phase_low_us = a.phase_us < b.phase_us ? a.phase_us : b.phase_us;
    rep.phase_high_us = a.phase_us < b.phase_us ? b.phase_us : a.phase_us;
    rep.slope_low_ppm = a.slope_ppm < b.slope_ppm ? a.slope_ppm : b.slope_ppm;
    rep.slope_high_ppm = a.slope_ppm < b.slope_ppm ? b.slope_ppm : a.slope_ppm;
    rep.noise_us = 0.0;
}

}  // namespace

discipline_state& process_discipline()
{
    return state;
}

const decision_report& contemplate_report()
{
    return state.report;
}

std::int32_t contemplate_data(std::uint32_t arrival_s, std::int32_t freq, double skew_us,
                              double errorbar_us)
{
    return contemplate(state, trace{output != nullptr ? output : stdout, debug != 0}, min_delay,
                       arrival_s, freq, skew_us, errorbar_us);
}

void set_discipline_output(std::FILE* out)
{
    output = out;
}

std::int32_t contemplate(discipline_state& st, const trace& tr, double min_delay_us,
                         std::uint32_t arrival_s, std::int32_t freq, double skew_us,
                         double errorbar_us)
{
    if (tr.on)
        std::fprintf(tr.out, "xontemplate %u %.1f %.1f %d\n", arrival_s, skew_us, errorbar_us,
                     freq);
    ring_state& ring = st.ring;
    store_sample(ring, arrival_s, freq, skew_us, errorbar_us - min_delay_us);
    std::int32_t result = freq;
    decision_report& rep = st.report;
    rep.outcome = decision_outcome::none;
    rep.arrival_s = arrival_s;
    rep.window = ring.valid;
    if (ring.valid == ring_size) {
        if (tr.on)
            std::fputc('\n', tr.out);
        correct_phases(ring, freq, tr);
        cross_lines cross{};
        bool consistent = build_hulls(ring, st.hulls, cross, tr);
        if (consistent) {
            const decision d = decide(st.hulls, cross, st.df, freq, tr);
            consistent = d.consistent;
            if (consistent) {
                result = d.result;
                report_band(rep, cross);
            }
        }
        ++rep.decisions;
        if (!consistent) {
            ++rep.inconsistent;
            rep.outcome = decision_outcome::inconsistent;
            std::fputs("# inconsistent\n", tr.out);
        }
    }
    rep.freq = result;
    ring.rp = (ring.rp + 1) % ring_size;
    return result;
}

void store_sample(ring_state& ring, std::uint32_t arrival_s, std::int32_t freq, double skew_us,
                  double half_width_us)
{
    if (ring.valid < ring_size)
        ++ring.valid;
    sample_slot& s = ring.d_ring[static_cast<std::size_t>(ring.rp)];
    s.arrival_s = arrival_s;
    s.skew_us = skew_us;
    s.half_width_us = half_width_us;
    s.freq = freq;   // low_us and high_us stay until the walk rewrites them
}

// From the newest slot back to the oldest. c is the phase the clock gained,
// against freq, between the visited sample and the newest: each interval
// counts at the frequency recorded with its later sample, the one in effect
// while it ran.
void correct_phases(ring_state& ring, std::int32_t freq, const trace& tr)
{
    const std::uint32_t now_s = ring.d_ring[static_cast<std::size_t>(ring.rp)].arrival_s;
    double c = 0.0;   // us
    int i = ring.rp;
    for (;;) {
        sample_slot& s = ring.d_ring[static_cast<std::size_t>(i)];
        const double mid = s.skew_us - c;
        s.low_us = mid - s.half_width_us;
        s.high_us = mid + s.half_width_us;
        if (tr.on)
            std::fprintf(tr.out, "hist %d %d %f %f %f\n", i,
                         static_cast<std::int32_t>(s.arrival_s - now_s), c, s.low_us, s.high_us);
        const int next = older(i);
        if (next == ring.rp)
            break;
        const sample_slot& n = ring.d_ring[static_cast<std::size_t>(next)];
        // Both differences exact: seconds modulo 2^32, frequencies in 64 bits
        // (two recorded 32-bit frequencies can differ by more than 2^31).
        const std::uint32_t gap_s = s.arrival_s - n.arrival_s;
        const std::int64_t step = std::int64_t{s.freq} - std::int64_t{freq};
        c += static_cast<double>(gap_s) * static_cast<double>(step) / 65536;
        i = next;
    }
}

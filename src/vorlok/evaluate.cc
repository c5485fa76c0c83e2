// SPDX-License-Identifier: BSD-2-Clause
// Reply evaluation. Everything but the kernel clock calls (read_freq,
// set_clock_to, set_freq through the seam) is plain computation and printing.
#include "evaluate.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adaptive_hook.h"
#include "kernel_clock.h"
#include "messages.h"
#include "output.h"
#include "phaselock.h"
#include "sync_state.h"

namespace {

void print_stamp(std::FILE* out, const char* label, ntp_stamp s)
{
    std::fprintf(out, "%s%u.%.6u\n", label, s.seconds, frac_to_usec(s.fraction));
}

void dump_header(std::FILE* out, const ntp_header& h, ntp_stamp sent, ntp_stamp arrival)
{
    std::fprintf(out, "LI=%d  VN=%d  Mode=%d  Stratum=%d  Poll=%d  Precision=%d\n",
                 static_cast<int>(h.leap), static_cast<int>(h.version),
                 static_cast<int>(h.mode), static_cast<int>(h.stratum),
                 static_cast<int>(h.poll), h.precision);
    std::fprintf(out, "Delay=%.1f  Dispersion=%.1f  Refid=%u.%u.%u.%u\n",
                 scale_16_16_us(h.root_delay), scale_16_16_us(h.root_dispersion),
                 h.refid >> 24, (h.refid >> 16) & 255u, (h.refid >> 8) & 255u, h.refid & 255u);
    print_stamp(out, "Reference ", h.reference);
    print_stamp(out, "(sent)    ", sent);
    print_stamp(out, "Originate ", h.originate);
    print_stamp(out, "Receive   ", h.receive);
    print_stamp(out, "Transmit  ", h.transmit);
    print_stamp(out, "Our recv  ", arrival);
}

void print_summary(std::FILE* out, const measurement& m, std::int32_t freq)
{
    std::fprintf(out, "Total elapsed: %9.2f\nServer stall:  %9.2f\nSlop:          %9.2f\n",
                 m.elapsed, m.stall, m.elapsed - m.stall);
    std::fprintf(out,
                 "Skew:          %9.2f\nFrequency:     %9d\n"
                 " day   second     elapsed    stall     skew  dispersion  freq\n",
                 m.skew, freq);
}

// A 16.16 value of more than one second either way; +-65536 itself passes.
bool beyond_one_second(std::int32_t raw)
{
    return static_cast<std::uint32_t>(raw) + 65536u > 131072u;
}

// A decision with a phase band tells the kernel that the clock is
// synchronised, and how well. A refusal is told once; the run goes on, as
// its frequency writes do.
void tell_kernel(const decision_report& rep, const measurement& m, run_notes& notes)
{
    if (rep.outcome != decision_outcome::decided)
        return;
    const sync_errors e = decision_errors(rep, m.root_delay, m.dispersion);
    if (set_sync_state(e.maxerror_us, e.esterror_us) || notes.sync_refusal_told)
        return;
    say(notes.err, priority::warning, "vorlok: adjtimex: %s: the kernel's sync state not set\n",
        std::strerror(errno));
    notes.sync_refusal_told = true;
}

// The live hook: the sample into the discipline, and its new frequency and
// sync state to the kernel unless debugging. An error bar below min_delay is
// told once.
void feed_discipline(ntp_stamp arrival, std::int32_t freq, const measurement& m,
                     run_notes& notes)
{
    const double errorbar_us = m.elapsed + m.dispersion;
    if (!notes.min_delay_told && errorbar_us < min_delay) {
        say(notes.err, priority::warning,
            "vorlok: error bar %.1f us is below min_delay %.1f us: samples are "
            "inconsistent until -q is lowered\n",
            errorbar_us, min_delay);
        notes.min_delay_told = true;
    }
    // The discipline in use, and its report of this call.
    const std::int32_t next = contemplate_data(arrival.seconds, freq, m.skew, errorbar_us);
    const decision_report& rep = contemplate_report();
    note_decision(notes.record, rep, arrival);
    if (debug != 0)
        return;
    if (next != freq)
        note_freq(notes.record, set_freq(next));
    tell_kernel(rep, m, notes);
}

// The same for the adaptive discipline, which writes its own frequencies
// (the end of a correction due first, then the decision's).
void feed_adaptive_discipline(ntp_stamp arrival, const char* line, const measurement& m,
                              bool stepped, std::FILE* out, run_notes& notes)
{
    feed_adaptive(line, stepped, out, notes.record);
    const decision_report& rep = adaptive_report();
    note_decision(notes.record, rep, arrival);
    if (debug == 0)
        tell_kernel(rep, m, notes);
}

// -b: the step, once the first replies agree on it, or the note that they
// do not. Both told on standard error (the journal, for the service); the
// debug line of the time set as -s has it.
void step_at_start(boot_verdict verdict, const measurement& m, std::int32_t limit_us,
                   std::FILE* out, const run_notes& notes)
{
    const double limit_s = static_cast<double>(limit_us) / 1e6;
    if (verdict == boot_verdict::give_up) {
        say(notes.err, priority::warning,
            "vorlok: no step at start: the first %d replies put the clock more than "
            "%.6f s off, and no two in a row agree within that\n",
            boot_replies, limit_s);
        return;
    }
    if (verdict != boot_verdict::step)
        return;
    const unix_time set = step_clock_by(step_ns_of(m.skew));
    say(notes.err, priority::notice,
        "vorlok: clock stepped by %+.6f s at start: two replies agree that it was "
        "more than %.6f s off\n",
        m.skew / 1e6, limit_s);
    if (debug != 0)
        std::fprintf(out, "set time to %lu.%.9lu\n", static_cast<unsigned long>(set.seconds),
                     static_cast<unsigned long>(set.nanoseconds));
}

}  // namespace

const char* discipline_name(const probe_config& cfg)
{
    return cfg.adaptive != 0 ? "adaptive" : "convex-hull";
}

double discipline_limit_ratio(const probe_config& cfg)
{
    constexpr double convex_hull_limit_ppm = 250.0;   // its clamp
    return (cfg.adaptive != 0 ? adaptive_limit_ppm : convex_hull_limit_ppm) / 1e6;
}

measurement measure(const ntp_header& h, ntp_stamp departure, ntp_stamp arrival)
{
    measurement m;
    m.elapsed = stamp_diff_us(arrival, departure);
    m.stall = stamp_diff_us(h.transmit, h.receive);
    const double outbound = stamp_diff_us(h.receive, departure);
    const double inbound = stamp_diff_us(arrival, h.transmit);
    m.skew = (outbound - inbound) * 0.5;
    m.dispersion = scale_16_16_us(h.root_dispersion);
    m.root_delay = scale_16_16_us(h.root_delay);
    m.slop = truncate_to_int32(m.elapsed - m.stall);
    return m;
}

const char* failed_check(const ntp_header& h, const pending_request& req)
{
    const bool alarm = h.leap == 3;                     // server not synchronised
    const bool too_old = h.version < 3;
    const bool not_server = h.mode != 4;
    // Only an answer to the request still waiting counts: no reply before
    // the first request, and no second copy of one already measured. Its
    // transmit field was 64 random bits, so a reply that echoes them was
    // sent by whoever saw the request, not guessed from the clock.
    const bool not_ours = !req.awaiting || !(h.originate == req.transmit);
    const bool no_transmit = h.transmit.seconds == 0 && h.transmit.fraction == 0;
    const bool wild_delay = beyond_one_second(h.root_delay);
    const bool wild_dispersion = beyond_one_second(h.root_dispersion);
    const bool unsynchronised = h.stratum == 0;        // also kiss-o'-death
    if (alarm) return "LI==3";
    if (too_old) return "VN<3";
    if (not_server) return "MODE!=3";
    if (not_ours) return "ORG!=sent";
    if (no_transmit) return "XMT==0";
    if (wild_delay) return "abs(DELAY)>65536";
    if (wild_dispersion) return "abs(DISP)>65536";
    if (unsynchronised) return "STRATUM==0";
    return nullptr;
}

bool evaluate_reply(std::span<const std::uint8_t, header_bytes> header, ntp_stamp arrival,
                    const pending_request& req, const probe_config& cfg, std::FILE* out,
                    run_notes& notes, std::int32_t& slop)
{
    ntp_header h;
    (void)decode_header(header, h);   // a fixed 48-byte span always decodes
    if (debug != 0)
        dump_header(out, h, req.departure, arrival);
    // With the checks on, the originate field holds the nonce, not a time:
    // the exchange is timed from the departure kept here, which is what an
    // accepted reply's originate stood for. With them off, the reply is
    // taken as it is.
    const ntp_stamp departure = cfg.cross_check != 0 ? req.departure : h.originate;
    const measurement m = measure(h, departure, arrival);
    const std::int32_t freq = read_freq();   // before the checks: its failure is fatal
    note_freq(notes.record, freq);
    if (debug != 0)
        print_summary(out, m, freq);
    const time_of_day t = arrival_fields(arrival);
    if (cfg.cross_check != 0) {
        if (const char* why = failed_check(h, req)) {
            std::fprintf(out, "%d %.5d.%.3d  rejected packet: %s\n", static_cast<int>(t.day),
                         static_cast<int>(t.second), static_cast<int>(t.millis), why);
            note_rejection(notes.record, why);
            return false;
        }
    }
    if (cfg.set_clock != 0) {
        const unix_time set = set_clock_to(h.transmit);
        if (debug != 0)
            std::fprintf(out, "set time to %lu.%.9lu\n", static_cast<unsigned long>(set.seconds),
                         static_cast<unsigned long>(set.nanoseconds));
    }
    note_reply(notes.record, arrival, m.skew, m.elapsed, m.root_delay, m.dispersion,
               static_cast<int>(h.stratum));
    const boot_verdict boot = judge_boot(notes.boot, cfg.boot_step, m.skew, cfg.set_clock != 0);
    step_at_start(boot, m, cfg.boot_step, out, notes);
    const bool stepped_away = boot == boot_verdict::hold || boot == boot_verdict::step;
    // The line is made before the discipline runs, which the adaptive one
    // is fed with, and printed after its lines. Every field is bounded (the
    // times by the stamps' 2^31 s either way, 17 digits in us), so the
    // buffer always holds it whole.
    std::array<char, 160> line{};
    (void)std::snprintf(line.data(), line.size(), measurement_format, static_cast<int>(t.day),
                        static_cast<int>(t.second), static_cast<int>(t.millis), m.elapsed,
                        m.stall, m.skew, m.dispersion, freq);
    if (cfg.live != 0 && !stepped_away && cfg.adaptive != 0)
        feed_adaptive_discipline(arrival, line.data(), m, cfg.set_clock != 0, out, notes);
    else if (cfg.live != 0 && !stepped_away)
        feed_discipline(arrival, freq, m, notes);
    std::fputs(line.data(), out);
    flush_output(out);
    slop = m.slop;
    return true;
}

// SPDX-License-Identifier: BSD-2-Clause
// The probe loop. Reaches the network only through probe_socket.h, the
// clock only through kernel_clock.h, and randomness only through
// random_source.h.
#include "probe_loop.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "adaptive_hook.h"
#include "address.h"
#include "boot_step.h"
#include "evaluate.h"
#include "freq_file.h"
#include "kernel_clock.h"
#include "messages.h"
#include "metrics.h"
#include "nts_session.h"
#include "output.h"
#include "packet.h"
#include "probe_socket.h"
#include "random_source.h"
#include "relookup.h"
#include "stop_signal.h"

alignas(8) std::array<std::uint32_t, 325> incoming_word{};

namespace {

constexpr std::int64_t us_per_s = 1000000;

// 64 fresh random bits for a transmit field, never all zero (the originate
// that a server echoes before it has seen any request). A random source
// that fails, or gives zero again and again, ends the run.
ntp_stamp draw_nonce()
{
    for (int draw = 0; draw < 4; ++draw) {   // zero comes once in 2^64 draws
        std::array<std::uint8_t, 8> bits{};
        if (!random_bytes(bits)) {
            say_errno(stderr, priority::err, "getrandom");
            std::exit(1);
        }
        const ntp_stamp nonce = stamp_of_bytes(bits);
        if (!(nonce == ntp_stamp{}))
            return nonce;
    }
    errno = EIO;
    say_errno(stderr, priority::err, "getrandom");
    std::exit(1);
}

// Builds, stamps and sends one request. With the checks on its transmit
// field is a nonce, drawn first, and the departure time is kept here alone;
// with them off (-t) the field carries the departure time. Nothing but
// byte-order conversion lies between the clock reading and the send.
void send_probe(int sock, const probe_config& cfg, pending_request& req)
{
    auto request = build_request();
    const bool random_field = cfg.cross_check != 0;
    // NTS seals the header, transmit field included: the nonce is written
    // and sealed before the clock is read; with -t the departure time is
    // read first, and the sealing lies between it and the send.
    std::span<const std::uint8_t> bytes = request;
    if (random_field) {
        req.transmit = draw_nonce();
        set_transmit(request, req.transmit);
        if (cfg.nts)
            bytes = nts_seal_request(request);
    }
    vlk_gettime(req.departure.seconds, req.departure.fraction);
    if (!random_field) {
        req.transmit = req.departure;
        set_transmit(request, req.transmit);
        if (cfg.nts)
            bytes = nts_seal_request(request);
    }
    if (!bytes.empty())   // NTS could not seal it: nothing goes out
        send_datagram(sock, bytes);
}

// Requests in a row whose interval ended without an accepted reply, and
// whether that silence has been told.
struct silence_watch {
    std::int32_t unanswered = 0;
    bool told = false;
};

// Silence is told after this many intervals in a row, once.
constexpr std::int32_t silent_intervals = 3;

// What the loop keeps for the run.
struct loop_state {
    std::int64_t timer_us = 0;    // time left until the next request
    std::int32_t sent_count = 0;
    pending_request request;      // the last request: its departure (sent_stamp), its
                                  // transmit field, whether it awaits its answer
    bool due = false;             // the time ran out while datagrams kept the wait busy
    std::int32_t accepted = 0;
    datagram_source server;       // the server's address and port, as connected
    run_notes notes;              // what the run has told on standard error, its record
    silence_watch silence;
    bool early = false;           // the timer runs the short spacing of the check at start
    relookup_schedule relookup;   // when to look the server's name up again
};

// The run's record starts with what the run is, and the metrics file is
// there from the start. A run without one reads no clock for it.
void start_record(const probe_config& cfg, loop_state& st)
{
    if (cfg.metrics_path == nullptr)
        return;
    run_record& rec = st.notes.record;
    rec.version = VLK_VERSION;
    rec.server = cfg.hostname != nullptr ? cfg.hostname : "";
    rec.discipline = discipline_name(cfg);
    rec.freq_limit_ratio = discipline_limit_ratio(cfg);
    rec.interval_s = cfg.interval;
    rec.start = unix_of(vlk_now());
    st.notes.metrics.path = cfg.metrics_path;
    publish_metrics(rec, st.notes.metrics, st.notes.err);
}

// At an expiry that sends a request: whether the one before it went
// unanswered for the whole interval. The third such interval in a row is
// told, at warning priority, once until a reply is accepted again.
void watch_silence(const probe_config& cfg, loop_state& st)
{
    if (st.sent_count == 0 || !st.request.awaiting || st.early)
        return;   // the early requests of -b's check at start are no intervals
    ++st.silence.unanswered;
    if (st.silence.told || st.silence.unanswered < silent_intervals)
        return;
    say(st.notes.err, priority::warning, "vorlok: %s: no reply accepted for %d intervals (%lld s)\n",
        cfg.hostname, static_cast<int>(st.silence.unanswered),
        static_cast<long long>(st.silence.unanswered) * cfg.interval);
    st.silence.told = true;
}

// An accepted reply ends a silence; one that was told ends with a word.
void end_silence(const probe_config& cfg, loop_state& st)
{
    if (st.silence.told)
        say(st.notes.err, priority::notice,
            "vorlok: %s: a reply accepted again after %d silent intervals\n", cfg.hostname,
            static_cast<int>(st.silence.unanswered));
    st.silence = {};
}

// One wait. A flood of datagrams must not hold the schedule up: once a wait
// that had time left ends with none, the next pass is the expiry. The
// adaptive discipline's correction of the phase may end before the next
// request is due: the wait ends there too, the correction ends, and the
// wait for the request goes on (reported as interrupted).
wait_outcome wait_next(int sock, const probe_config& cfg, loop_state& st, std::FILE* out)
{
    if (st.due) {
        st.due = false;
        st.timer_us = 0;
        return wait_outcome::timed_out;
    }
    const std::int64_t want_us = st.timer_us > 0 ? st.timer_us : 0;
    const std::int64_t pull_us = adaptive_pull_left_us(cfg);
    const std::int64_t wait_us = pull_us >= 0 && pull_us < want_us ? pull_us : want_us;
    std::int64_t left_us = 0;
    const wait_outcome w = wait_readable(sock, wait_us, left_us);
    left_us += want_us - wait_us;
    st.timer_us = left_us;
    if (w == wait_outcome::timed_out && wait_us < want_us) {
        adaptive_end_pull(cfg, out, st.notes.record);
        return wait_outcome::interrupted;
    }
    st.due = w != wait_outcome::timed_out && want_us > 0 && left_us == 0;
    return w;
}

// The timer ran out: the next request, or false when the run is over. A
// server name that has gone silent may move the socket to another address
// first; with NTS the key exchange does that.
bool expire(int& sock, const probe_config& cfg, loop_state& st, std::FILE* out)
{
    if (st.timer_us >= us_per_s)
        return true;   // whole seconds are left: not yet expired
    if (cfg.probe_count != 0 && st.sent_count >= cfg.probe_count)
        return false;
    // The early requests of -b's check at start are no intervals of silence.
    if (st.sent_count > 0 && !st.early && !cfg.nts)   // with NTS, the key exchange
        follow_name(sock, cfg, st.relookup, st.server, st.notes.err);
    const nts_go go = cfg.nts ? nts_before_request(sock, cfg, st.server, out, stderr)
                              : nts_go::send;
    if (go == nts_go::give_up)
        std::exit(1);   // said by the key exchange
    if (debug != 0)
        std::fputs("Sending ...\n", stderr);
    watch_silence(cfg, st);
    ++st.sent_count;   // a request that could not go out still counts
    if (go == nts_go::send) {
        send_probe(sock, cfg, st.request);
        st.request.awaiting = true;
    }
    st.timer_us = next_request_us(cfg, st.notes.boot, st.sent_count);
    st.early = st.timer_us != static_cast<std::int64_t>(cfg.interval) * us_per_s;
    note_request(st.notes.record);
    publish_metrics(st.notes.record, st.notes.metrics, st.notes.err);
    return true;
}

// Once the check at start of -b is over, a request it had moved early goes
// out an interval after the one before, as every later one.
void end_early_spacing(const probe_config& cfg, loop_state& st)
{
    if (!st.early || boot_open(st.notes.boot, cfg.boot_step))
        return;
    st.timer_us += static_cast<std::int64_t>(cfg.interval) * us_per_s - boot_spacing_us;
    st.early = false;
}

// One datagram through the filters and the evaluation. True when the
// termination test is to run, with err set; false when it was dropped.
bool take_datagram(int sock, const probe_config& cfg, loop_state& st, std::FILE* out,
                   std::int32_t& err)
{
    const std::span<std::uint8_t> buffer{reinterpret_cast<std::uint8_t*>(incoming_word.data()),
                                         static_cast<std::size_t>(receive_bytes)};
    err = cfg.goodness;
    datagram_source src;
    const long len = receive_datagram(sock, buffer, src);
    if (len < 0) {
        say_errno(stderr, priority::warning, "recvfrom");
        return true;
    }
    if (!usable_length(len)) {
        std::fprintf(out, "Ooops.  pack_len=%d\n", static_cast<int>(len));
        flush_output(out);
        return true;
    }
    ntp_stamp arrival;
    if (!arrival_time(sock, arrival)) {
        say_errno(stderr, priority::warning, "ioctl-SIOCGSTAMP");
        arrival = vlk_now();
    }
    // With -j the measurement line alone stands for the reply.
    if (cfg.one_entry == 0 || debug != 0) {
        std::fprintf(out, "packet of length %d received\n", static_cast<int>(len));
        print_source(out, src);
    }
    if (!from_server(src, st.server))
        return false;
    if (cfg.nts && !nts_accepts(buffer.first(static_cast<std::size_t>(len)), arrival, out))
        return false;
    const bool accepted = evaluate_reply(buffer.first<header_bytes>(), arrival, st.request, cfg,
                                         out, st.notes, err);
    if (accepted) {
        ++st.accepted;
        st.request.awaiting = false;
        reply_accepted(st.relookup);
        end_silence(cfg, st);
    }
    publish_metrics(st.notes.record, st.notes.metrics, st.notes.err);
    return accepted;
}

}  // namespace

std::int32_t probe_loop(int sock, probe_config& cfg, std::FILE* out)
{
    loop_state st;
    st.server = server_address(sock);
    st.relookup = start_relookup(cfg);
    start_record(cfg, st);
    for (;;) {
        // A stop (caught only while the frequency is kept) ends the run
        // between two passes; the frequency is saved when it is due.
        if (stop_signal() != 0)
            break;
        keep_on_schedule(process_keeper(), stderr);
        const wait_outcome w = wait_next(sock, cfg, st, out);
        if (w == wait_outcome::interrupted)
            continue;
        if (w == wait_outcome::failed) {
            say_errno(stderr, priority::warning, "select");
            continue;
        }
        if (w == wait_outcome::timed_out) {
            if (!expire(sock, cfg, st, out))
                break;
            continue;
        }
        std::int32_t err = 0;
        if (!take_datagram(sock, cfg, st, out, err))
            continue;
        end_early_spacing(cfg, st);
        if (termination_fires(cfg, st.sent_count, err)) {
            cfg.set_clock = 0;
            if (cfg.live == 0)
                break;
        }
    }
    close_probe_socket(sock);
    return st.accepted;
}

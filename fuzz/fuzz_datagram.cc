// SPDX-License-Identifier: BSD-2-Clause
// A received datagram of any length from 0 to 1400 bytes through the length
// filter and the reply evaluation, with the settings that change its path
// taken from the input. The kernel clock is the recording fake: nothing here
// sets the clock or the frequency of this machine.
//
// Input: byte 0 the settings (bit 0 cross_check, bit 1 set_clock, bit 2
// live, bit 3 debug, bit 4 a request is awaiting its answer), bytes 1-8 the
// request's departure time (sent_stamp), 9-16 the arrival stamp, 17-20 the
// kernel frequency that read_freq gives, 21-28 the request's transmit field
// (its nonce; all big-endian; missing bytes read as 0), then the datagram
// itself.
//
// With live on, the input is a whole run: the discipline (all of its state
// is the one discipline_state that process_discipline() names) starts from
// the zero state of a new run, takes fifteen samples of a quiet run and then
// the reply's, which completes the ring and reaches a decision. Each such
// input runs twice, and the two runs must agree: state that outlived the
// first would show there. The discipline prints its lines on standard
// output, which goes to /dev/null.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "discipline.h"
#include "evaluate.h"
#include "fake_kernel.h"
#include "packet.h"
#include "phaselock.h"
#include "probe_loop.h"
#include "replay.h"
#include "vorlok.h"

namespace {

constexpr std::size_t settings_bytes = 29;
constexpr std::size_t max_datagram = 1400;
constexpr std::int32_t freq_limit = 250 * 65536;   // the discipline's clamp, kernel units
constexpr std::size_t replay_read_bytes = 100;      // replay's line buffer

struct fuzz_case {
    probe_config cfg;
    int debug_level = 0;
    pending_request request;
    ntp_stamp arrival;
    std::int32_t freq = 0;
    std::span<const std::uint8_t> datagram;
};

std::uint32_t be32_at(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i)
        v = v << 8 | (i < size ? data[i] : 0u);
    return v;
}

fuzz_case read_case(const std::uint8_t* data, std::size_t size)
{
    fuzz_case c;
    const unsigned flags = size > 0 ? data[0] : 0u;
    c.cfg.cross_check = (flags & 1u) != 0 ? 1 : 0;
    c.cfg.set_clock = (flags & 2u) != 0 ? 1 : 0;
    c.cfg.live = (flags & 4u) != 0 ? 1 : 0;
    c.debug_level = (flags & 8u) != 0 ? 1 : 0;
    c.request.awaiting = (flags & 16u) != 0;
    c.request.departure = {be32_at(data, size, 1), be32_at(data, size, 5)};
    c.arrival = {be32_at(data, size, 9), be32_at(data, size, 13)};
    c.freq = static_cast<std::int32_t>(be32_at(data, size, 17));
    c.request.transmit = {be32_at(data, size, 21), be32_at(data, size, 25)};
    if (size > settings_bytes)
        c.datagram = {data + settings_bytes, std::min(size - settings_bytes, max_datagram)};
    return c;
}

[[noreturn]] void fail(const char* what, const char* text)
{
    std::fprintf(stderr, "fuzz_datagram: %s\n--- output ---\n%s--- end ---\n", what, text);
    std::abort();
}

// The last line of the output, which must be the outcome of the evaluation.
const char* last_line(const char* text, std::size_t size)
{
    if (size == 0 || text[size - 1] != '\n')
        fail("output does not end with a newline", text);
    std::size_t start = size - 1;
    while (start > 0 && text[start - 1] != '\n')
        --start;
    return text + start;
}

bool is_reason(const char* s)
{
    static const char* const reasons[] = {"LI==3",     "VN<3",  "MODE!=3",          "ORG!=sent",
                                          "XMT==0",    "abs(DELAY)>65536", "abs(DISP)>65536",
                                          "STRATUM==0"};
    for (const char* r : reasons) {
        const std::size_t n = std::strlen(r);
        if (std::strncmp(s, r, n) == 0 && std::strcmp(s + n, "\n") == 0)
            return true;
    }
    return false;
}

// "day second.millis  " with the arrival's fields; gives what follows.
const char* after_time(const char* line, ntp_stamp arrival, const char* text)
{
    const time_of_day t = arrival_fields(arrival);
    char head[64];
    std::snprintf(head, sizeof head, "%u %.5u.%.3u  ", t.day, t.second, t.millis);
    if (std::strncmp(line, head, std::strlen(head)) != 0)
        fail("line does not start with the arrival time", text);
    return line + std::strlen(head);
}

// The same text as the line's number gives, printed as the line prints it.
bool same_tenths(double printed, double want)
{
    char a[64];
    char b[64];
    std::snprintf(a, sizeof a, "%.1f", printed);
    std::snprintf(b, sizeof b, "%.1f", want);
    return std::strcmp(a, b) == 0;
}

void check_measurement_line(const char* line, const fuzz_case& c, const ntp_header& h,
                            const char* text)
{
    const char* rest = after_time(line, c.arrival, text);
    double elapsed = 0, stall = 0, skew = 0, dispersion = 0;
    int freq = 0, used = -1;
    if (std::sscanf(rest, "%lf %lf %lf %lf %d%n", &elapsed, &stall, &skew, &dispersion, &freq,
                    &used) != 5 ||
        std::strcmp(rest + used, "\n") != 0)
        fail("accepted, but the last line is no measurement line", text);
    if (freq != c.freq)
        fail("the measurement line does not carry the frequency read", text);
    // With the checks on the originate is the nonce: the exchange is timed
    // from the departure. With them off, from the originate as echoed.
    const ntp_stamp origin = c.cfg.cross_check != 0 ? c.request.departure : h.originate;
    const double outbound = stamp_diff_us(h.receive, origin);
    const double inbound = stamp_diff_us(c.arrival, h.transmit);
    if (!same_tenths(elapsed, stamp_diff_us(c.arrival, origin)) ||
        !same_tenths(skew, (outbound - inbound) * 0.5))
        fail("elapsed or skew not timed from the departure (checks on) or the originate", text);
    // Replay reads what the program printed, as long as one read takes the
    // whole line (a reply with wild stamps can make it longer than that).
    line_fields back;
    const std::size_t len = std::strlen(line);
    const time_of_day t = arrival_fields(c.arrival);
    if (len < replay_read_bytes &&
        (!scan_measurement(line, back) || back.day != static_cast<int>(t.day) ||
         back.freq != c.freq))
        fail("replay does not read the measurement line back", text);
}

void check_outcome(const fuzz_case& c, bool accepted, const char* text, std::size_t size,
                   const ntp_header& h)
{
    const char* line = last_line(text, size);
    if (c.debug_level == 0 && line != text)
        fail("more than one line without debug", text);
    // With the checks on, only the answer to the request still waiting
    // counts: its originate echoes that request's transmit field.
    if (accepted && c.cfg.cross_check != 0 &&
        !(c.request.awaiting && h.originate == c.request.transmit))
        fail("accepted a reply that answers no waiting request", text);
    if (accepted) {
        check_measurement_line(line, c, h, text);
    } else {
        if (c.cfg.cross_check == 0)
            fail("rejected with the checks off", text);
        const char* rest = after_time(line, c.arrival, text);
        constexpr char label[] = "rejected packet: ";
        if (std::strncmp(rest, label, sizeof label - 1) != 0 || !is_reason(rest + sizeof label - 1))
            fail("dropped, but the last line is no rejection line", text);
    }
    if (fake.reads != 1)
        fail("the kernel frequency was not read exactly once", text);
    const bool clock_set = accepted && c.cfg.set_clock != 0;
    if (fake.n_clock_sets != (clock_set ? 1u : 0u) ||
        (clock_set && !(fake.clock_sets[0] == h.transmit)))
        fail("the clock was not set exactly when asked, to the transmit stamp", text);
    const bool may_write = accepted && c.cfg.live != 0 && c.debug_level == 0;
    if (fake.n_writes > (may_write ? 1u : 0u))
        fail("the kernel frequency was written when it must not be", text);
    if (fake.n_writes == 1 && (fake.writes[0] > freq_limit || fake.writes[0] < -freq_limit))
        fail("a frequency beyond 250 ppm was written", text);
}

// Fifteen earlier samples of a quiet run, a minute apart, so that the
// datagram's sample completes the ring and reaches a decision.
void warm_up(const fuzz_case& c)
{
    static constexpr double skews_us[15] = {120.5, 98.0, 143.2, 110.7, 87.9, 131.4, 101.1, 95.6,
                                            140.0, 118.3, 90.2, 125.8, 107.4, 99.9, 133.3};
    for (std::uint32_t k = 0; k < 15; ++k)
        (void)contemplate_data(c.arrival.seconds - 60u * (15u - k), fake.freq, skews_us[k],
                               2500.0);
}

// What the receive gives: the datagram cut to the buffer, exactly the bytes
// received, on the heap, so that ASan sees any read past them.
std::vector<std::uint8_t> receive(const fuzz_case& c)
{
    const auto len = std::min(c.datagram.size(), static_cast<std::size_t>(receive_bytes));
    return {c.datagram.begin(), c.datagram.begin() + static_cast<std::ptrdiff_t>(len)};
}

std::span<const std::uint8_t, header_bytes> header_of(const std::vector<std::uint8_t>& received)
{
    return std::span<const std::uint8_t, header_bytes>{received.data(), header_bytes};
}

struct outcome {
    std::vector<char> text;
    fake_clock kernel;
};

outcome evaluate_case(const fuzz_case& c, std::span<const std::uint8_t, header_bytes> header)
{
    reset_fake();
    fake.freq = c.freq;
    debug = c.debug_level;
    min_delay = 800.0;
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    if (out == nullptr)
        std::abort();
    if (c.cfg.live != 0) {
        process_discipline() = discipline_state{};   // as at the start of a run
        warm_up(c);
    }
    char* told = nullptr;
    std::size_t told_size = 0;
    run_notes notes;
    notes.err = open_memstream(&told, &told_size);
    if (notes.err == nullptr)
        std::abort();
    std::int32_t slop = 0;
    const bool accepted =
        evaluate_reply(header, c.arrival, c.request, c.cfg, out, notes, slop);
    std::fflush(out);
    std::fclose(notes.err);
    // A fresh run tells at most one note, and only in live mode, of a reply
    // it measured.
    const bool may_tell = accepted && c.cfg.live != 0;
    const bool one_line = told_size > 0 && std::memchr(told, '\n', told_size) == told + told_size - 1;
    if (told_size != 0 && !(may_tell && one_line && notes.min_delay_told))
        fail("a note on standard error where none belongs, or more than one line", told);
    std::free(told);
    ntp_header h;
    if (!decode_header(header, h))
        fail("a whole header did not decode", text);
    check_outcome(c, accepted, text, size, h);
    outcome o{{text, text + size}, fake};
    std::fclose(out);
    std::free(text);
    return o;
}

bool same_kernel(const fake_clock& a, const fake_clock& b)
{
    return a.freq == b.freq && a.reads == b.reads && a.n_writes == b.n_writes &&
           a.writes == b.writes && a.n_clock_sets == b.n_clock_sets &&
           std::equal(a.clock_sets.begin(), a.clock_sets.end(), b.clock_sets.begin());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzz_case c = read_case(data, size);
    const std::vector<std::uint8_t> received = receive(c);
    const long len = static_cast<long>(received.size());
    ntp_header h;
    const bool decoded = decode_header(received, h);
    if (decoded != (len >= static_cast<long>(header_bytes)))
        std::abort();   // the decoder's own length guard
    if (!usable_length(len))
        return 0;   // the probe loop prints "Ooops.  pack_len=%d" and evaluates nothing
    const outcome first = evaluate_case(c, header_of(received));
    if (c.cfg.live != 0) {
        const outcome again = evaluate_case(c, header_of(received));
        if (again.text != first.text || !same_kernel(again.kernel, first.kernel))
            fail("a second run of the same input differs: state outlived the first", "");
    }
    return 0;
}

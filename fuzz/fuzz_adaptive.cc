// SPDX-License-Identifier: BSD-2-Clause
// The adaptive discipline on any input, two ways.
//
// The bytes as the standard input of `vorlok -a -r`: replay ends with 0
// and nothing on standard error, or 2 and exactly "Replay input error"; a
// second run of the same input prints the same (no state outlives a run:
// the discipline is set back to its zero state).
//
// The same bytes as samples straight into adaptive_decide, 26 bytes each:
// the gap to the previous sample in ms (signed 32-bit, so samples come out
// of order too), the kernel frequency (signed 32-bit), the offset and the
// round trip (doubles, any bits: not-a-number and infinities included),
// and a byte of flags (bit 0: the clock was stepped; bit 1: end the
// correction in progress first, at its planned end; bit 2, on the first
// sample only: -q 200). Each decision prints exactly one line, and gives
// either the frequency it was given (no measurement, or none found yet) or
// one within the kernel's +-500 ppm; a hold gives one within it too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adaptive_unit.h"
#include "phaselock.h"
#include "replay.h"
#include "replay_run.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_adaptive: %s\n", what);
    std::abort();
}

run_result run_replay(const std::uint8_t* data, std::size_t size)
{
    process_adaptive() = adaptive_state{};   // as at the start of a run
    debug = 0;
    min_delay = 800.0;
    return replay_in_memory(data, size, replay_samples_adaptive, fail);
}

struct sample_bytes {
    std::int32_t gap_ms;
    std::int32_t freq;
    double skew_us;
    double delay_us;
    std::uint8_t flags;
};

constexpr std::size_t record_bytes = 26;

sample_bytes read_record(const std::uint8_t* at)
{
    sample_bytes s{};
    std::memcpy(&s.gap_ms, at, 4);
    std::memcpy(&s.freq, at + 4, 4);
    std::memcpy(&s.skew_us, at + 8, 8);
    std::memcpy(&s.delay_us, at + 16, 8);
    s.flags = at[24];
    return s;
}

std::size_t lines_in(const std::vector<char>& text)
{
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

void feed_samples(const std::uint8_t* data, std::size_t size)
{
    static adaptive_state st;   // kept off the stack
    st = adaptive_state{};
    std::int64_t arrival_ms = std::int64_t{46375} * 86400000;
    for (std::size_t at = 0; at + record_bytes <= size; at += record_bytes) {
        const sample_bytes b = read_record(data + at);
        if (at == 0 && (b.flags & 4) != 0)
            adaptive_configure(st, {true, 200.0});
        arrival_ms += b.gap_ms;
        char* text = nullptr;
        std::size_t len = 0;
        std::FILE* out = open_memstream(&text, &len);
        if (out == nullptr)
            fail("cannot open the stream");
        std::size_t expected = 0;
        const std::int64_t ends = adaptive_pull_ends(st);
        if ((b.flags & 2) != 0 && ends >= 0) {
            const std::int32_t held = adaptive_hold(st, ends, out);
            if (held > adaptive_freq_limit || held < -adaptive_freq_limit)
                fail("a hold beyond the kernel's 500 ppm");
            ++expected;
        }
        const adaptive_sample s{arrival_ms, b.freq, b.skew_us, b.delay_us, (b.flags & 1) != 0};
        const std::int32_t r = adaptive_decide(st, s, out);
        ++expected;
        std::fclose(out);
        const std::vector<char> printed(text, text + len);
        std::free(text);
        if (lines_in(printed) != expected || printed.empty() || printed.back() != '\n')
            fail("not one line per decision and hold");
        const bool within = r >= -adaptive_freq_limit && r <= adaptive_freq_limit;
        if (!within && r != b.freq)
            fail("a frequency beyond 500 ppm that is not the one given");
        const decision_report& rep = adaptive_report(st);
        if (rep.window < 0 || rep.window > adaptive_capacity)
            fail("a window beyond the ring");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const run_result first = run_replay(data, size);   // vorlok -a -r
    const run_result again = run_replay(data, size);
    if (again.status != first.status || again.out != first.out)
        fail("a second run of the same input differs: state outlived the first");
    feed_samples(data, size);
    return 0;
}

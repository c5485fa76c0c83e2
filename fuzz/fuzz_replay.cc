// SPDX-License-Identifier: BSD-2-Clause
// Any bytes as the standard input of replay: lines of any length, NUL bytes,
// numbers that overflow, "nan" and "inf", times out of order. The input file
// is the standard input itself, so any corpus entry replays with the binary
// as it stands: `vorlok -r < input` and `vorlok -d -r < input`.
//
// Each input is whole runs of replay. The discipline keeps its state for the
// life of the process, all of it in the one discipline_state that
// process_discipline() names; it is set back to the zero state of a new run,
// and debug and min_delay to their start values, before every run. Every
// input runs without debug twice, and the two runs must agree byte for byte
// (state that outlived a run would show there), then once with debug.
//
// Before that, every piece replay reads is scanned both by scan_measurement
// and by the sscanf format it stands for, which must agree to the bit, and
// every 8 bytes of the input, read as a double, go through the formatter
// of the discipline lines and through printf ("%.1f", "%.3f", "%.4f"), which
// must print the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discipline.h"
#include "fixed_format.h"
#include "phaselock.h"
#include "replay.h"
#include "replay_run.h"

namespace {

constexpr std::size_t piece_bytes = 99;   // what one read of replay takes at most

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_replay: %s\n", what);
    std::abort();
}

template <typename T>
bool same_bits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void compare_scans(const char* piece)
{
    line_fields fast;
    const bool fast_ok = scan_measurement(piece, fast);
    line_fields ref;
    const bool ref_ok = std::sscanf(piece, "%d %f %f %f %lf %f %d", &ref.day, &ref.second,
                                    &ref.elapsed, &ref.stall, &ref.skew, &ref.dispersion,
                                    &ref.freq) == 7;
    if (fast_ok != ref_ok)
        fail("scan_measurement and sscanf disagree on whether the line reads");
    if (fast_ok &&
        !(same_bits(fast.day, ref.day) && same_bits(fast.second, ref.second) &&
          same_bits(fast.elapsed, ref.elapsed) && same_bits(fast.stall, ref.stall) &&
          same_bits(fast.skew, ref.skew) && same_bits(fast.dispersion, ref.dispersion) &&
          same_bits(fast.freq, ref.freq)))
        fail("scan_measurement and sscanf read different values");
}

// The input cut as replay reads it: at most 99 bytes, up to and including a
// newline. Gives the length of the piece at `at`.
std::size_t piece_at(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    std::size_t n = 0;
    while (n < piece_bytes && at + n < size) {
        ++n;
        if (data[at + n - 1] == '\n')
            break;
    }
    return n;
}

void compare_all_pieces(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = piece_at(data, size, at);
        // NUL-terminated in a buffer of its own size, so ASan sees overreads.
        std::vector<char> piece(data + at, data + at + n);
        piece.push_back('\0');
        compare_scans(piece.data());
        at += n;
    }
}

void compare_formatting(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
        double v = 0;
        std::memcpy(&v, data + at, sizeof v);
        for (const int precision : {1, 3, 4}) {
            char ours[32];
            const std::size_t n = put_fixed(ours, v, precision);
            if (n == 0)
                continue;   // left to printf by design
            char theirs[400];
            const int m = std::snprintf(theirs, sizeof theirs, "%.*f", precision, v);
            if (n > 24 || static_cast<std::size_t>(m) != n || std::memcmp(ours, theirs, n) != 0)
                fail("the discipline lines' formatter and printf print a number differently");
        }
    }
}

// A discipline line as printed without debug.
bool is_outcome_line(const char* p, const char* end)
{
    constexpr char box[] = "# box [";
    constexpr char inconsistent[] = "# inconsistent\n";
    const auto n = static_cast<std::size_t>(end - p);
    return (n >= sizeof box - 1 && std::memcmp(p, box, sizeof box - 1) == 0) ||
           (n >= sizeof inconsistent - 1 &&
            std::memcmp(p, inconsistent, sizeof inconsistent - 1) == 0);
}

// Without debug, the output is the input echoed piece by piece, each piece
// followed by what the discipline printed for it: the whole input when it all
// read as measurement lines (status 0), up to a piece boundary otherwise.
void check_echo(const std::uint8_t* data, std::size_t size, const run_result& r)
{
    const char* p = r.out.data();
    const char* const end = p + r.out.size();
    std::size_t at = 0;
    while (at < size) {
        while (p < end && is_outcome_line(p, end)) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (nl == nullptr)
                fail("a discipline line without its newline");
            p = static_cast<const char*>(nl) + 1;
        }
        const std::size_t n = piece_at(data, size, at);
        if (p == end)
            break;
        if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, data + at, n) != 0)
            fail("the output is not the input echoed with the discipline's lines");
        p += n;
        at += n;
    }
    while (p < end && is_outcome_line(p, end)) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (nl == nullptr)
            fail("a discipline line without its newline");
        p = static_cast<const char*>(nl) + 1;
    }
    if (p != end)
        fail("output beyond the echo and the discipline's lines");
    if ((r.status == 0) != (at == size))
        fail("status 0 without all of the input echoed, or status 2 with all of it");
}

run_result run_replay(const std::uint8_t* data, std::size_t size, int debug_level)
{
    process_discipline() = discipline_state{};   // as at the start of a run
    debug = debug_level;
    min_delay = 800.0;
    return replay_in_memory(data, size, replay_samples, fail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    compare_all_pieces(data, size);
    compare_formatting(data, size);
    const run_result first = run_replay(data, size, 0);     // vorlok -r
    check_echo(data, size, first);
    const run_result again = run_replay(data, size, 0);
    if (again.status != first.status || again.out != first.out)
        fail("a second run of the same input differs: state outlived the first");
    (void)run_replay(data, size, 1);                        // vorlok -d -r
    return 0;
}

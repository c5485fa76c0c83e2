// SPDX-License-Identifier: BSD-2-Clause
// One decision of the adaptive discipline at its largest window: a clock
// 37 ppm off against a LAN server (64 s apart, one-way delays of 100 us plus
// exponential jitter of mean 20 us each way), in closed loop, so that the
// frequency is found and the window grows to all 64 samples and stays there.
// Output goes to /dev/null. Every malloc in the timed loop is counted
// (allocs_per_call); window_mean is the mean window of the timed decisions,
// state_bytes the discipline's whole memory, fixed at start; median_ns and
// p90_ns are those of the decisions one by one.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

#include <benchmark/benchmark.h>

#include "adaptive_unit.h"
#include "count_allocations.h"   // allocation_count()

int debug = 0;   // the driver's setting, for the shared pieces linked here

namespace {

constexpr std::size_t table_size = 4096;   // power of two: index by mask
constexpr double drift_ppm = 37.0;         // what the clock needs
constexpr std::int64_t spacing_ms = 64000;

// A stream of replies; the kernel frequency follows the discipline's result
// as the live hook sets it, and the offset drifts by the part of the
// clock's error that the frequency leaves.
struct reply_source {
    std::array<double, table_size> out_us;   // excess delay each way
    std::array<double, table_size> back_us;
    std::size_t i = 0;
    std::int64_t arrival_ms = std::int64_t{46375} * 86400000;
    double offset_us = 250.0;
    std::int32_t freq = 0;

    reply_source()
    {
        std::mt19937 rng(64);
        std::exponential_distribution<double> jitter(1.0 / 20.0);
        for (std::size_t k = 0; k < table_size; ++k) {
            out_us[k] = jitter(rng);
            back_us[k] = jitter(rng);
        }
    }

    std::int32_t feed(adaptive_state& st, std::FILE* out)
    {
        arrival_ms += spacing_ms;
        offset_us += (drift_ppm - freq / 65536.0) * (spacing_ms / 1000.0);
        const std::size_t k = i++ & (table_size - 1);
        const adaptive_sample s{arrival_ms, freq, offset_us + (out_us[k] - back_us[k]) * 0.5,
                                200.0 + out_us[k] + back_us[k], false};
        freq = adaptive_decide(st, s, out);
        return freq;
    }
};

// Each decision's own time, for its median and 90th percentile: the
// benchmark's own figure is the mean, and a decision whose kept window
// cannot be carried on (the sample the ring loses bounded it) grows it
// afresh, at about twice the cost. Taken with clock_gettime around each
// call (its own tens of ns included).
constexpr std::size_t timings_kept = std::size_t{1} << 16;
std::array<double, timings_kept> timings;

double nanoseconds_since(const timespec& a)
{
    timespec b{};
    clock_gettime(CLOCK_MONOTONIC, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec);
}

double percentile(std::size_t n, double share)
{
    const auto k = static_cast<std::ptrdiff_t>(static_cast<double>(n) * share);
    std::nth_element(timings.begin(), timings.begin() + k,
                     timings.begin() + static_cast<std::ptrdiff_t>(n));
    return timings[static_cast<std::size_t>(k)];
}

void BM_adaptive_decide(benchmark::State& state)
{
    static adaptive_state st;   // kept off the stack
    st = adaptive_state{};
    reply_source src;
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (int n = 0; n < 8 * adaptive_capacity; ++n)   // the frequency found, the window full
        src.feed(st, devnull);
    const long before = allocation_count();
    long windows = 0;
    long calls = 0;
    std::size_t timed = 0;
    for (auto _ : state) {
        timespec t0{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        benchmark::DoNotOptimize(src.feed(st, devnull));
        timings[timed++ & (timings_kept - 1)] = nanoseconds_since(t0);
        windows += st.last_window;
        ++calls;
    }
    const long allocs = allocation_count() - before;
    std::fclose(devnull);
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.counters["window_mean"] =
        calls > 0 ? static_cast<double>(windows) / static_cast<double>(calls) : 0.0;
    state.counters["state_bytes"] = static_cast<double>(sizeof(adaptive_state));
    const std::size_t n = std::min(timed, timings_kept);
    if (n > 0) {
        state.counters["median_ns"] = percentile(n, 0.5);
        state.counters["p90_ns"] = percentile(n, 0.9);
    }
}
BENCHMARK(BM_adaptive_decide);

}  // namespace

BENCHMARK_MAIN();

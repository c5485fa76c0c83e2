// SPDX-License-Identifier: BSD-2-Clause
// One computing call of the frequency discipline on a full ring of samples
// as a live run sees them: 600 s apart, an offset drifting at tens of ppm
// with tens of us of noise, error bars of 1 to 3 ms. Output goes to
// /dev/null. Every malloc in the timed loop is counted (allocs_per_call).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "count_allocations.h"   // allocation_count()
#include "discipline.h"

int debug = 0;   // the driver's setting; quiet, as with a live run without -d

namespace {

constexpr std::size_t table_size = 4096;   // power of two: index by mask
constexpr double drift_ppm = 37.0;         // the local clock's own error
constexpr std::uint32_t spacing_s = 600;

// A stream of samples; in closed loop the frequency follows the
// discipline's result as the live hook sets it, and the offset drifts by the
// part of the clock error that the frequency leaves.
struct sample_source {
    std::array<double, table_size> noise_us;
    std::array<double, table_size> bar_us;
    std::size_t i = 0;
    std::uint32_t arrival_s = 3900000000u;
    double offset_us = 250.0;
    std::int32_t freq = 0;
    bool closed_loop;

    explicit sample_source(bool closed) : closed_loop(closed)
    {
        std::mt19937 rng(600);
        std::normal_distribution<double> noise(0.0, 30.0);
        std::uniform_real_distribution<double> bar(1000.0, 3000.0);
        for (std::size_t k = 0; k < table_size; ++k) {
            noise_us[k] = noise(rng);
            bar_us[k] = bar(rng);
        }
    }

    std::int32_t feed(discipline_state& st, const trace& tr)
    {
        arrival_s += spacing_s;
        offset_us += (drift_ppm - freq / 65536.0) * spacing_s;
        const std::size_t k = i++ & (table_size - 1);
        const std::int32_t next = contemplate(st, tr, 800.0, arrival_s, freq,
                                              offset_us + noise_us[k], bar_us[k]);
        if (closed_loop)
            freq = next;
        return next;
    }
};

// Share of calls that end in a "# box" line, from a separate run.
double box_share(bool closed)
{
    discipline_state st{};
    sample_source src(closed);
    char* text = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&text, &len);
    constexpr int calls = 2000;
    for (int n = 0; n < calls; ++n)
        src.feed(st, trace{out, false});
    std::fclose(out);
    int boxes = 0;
    for (const char* p = text; (p = std::strstr(p, "# box")) != nullptr; ++p)
        ++boxes;
    std::free(text);
    return static_cast<double>(boxes) / (calls - (ring_size - 1));
}

void report(benchmark::State& state, long allocs, bool closed)
{
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.counters["box_share"] = box_share(closed);
}

// The unit's entry with its state and stream given: what contemplate_data runs.
void BM_contemplate(benchmark::State& state)
{
    const bool closed = state.range(0) != 0;
    static discipline_state st;   // about 1.4 kB: kept off the stack
    st = discipline_state{};
    sample_source src(closed);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    const trace tr{devnull, false};
    for (int n = 0; n < 2 * ring_size; ++n)   // a full ring, and stdio's buffer in place
        src.feed(st, tr);
    const long before = allocation_count();
    for (auto _ : state)
        benchmark::DoNotOptimize(src.feed(st, tr));
    const long allocs = allocation_count() - before;
    std::fclose(devnull);
    report(state, allocs, closed);
}
BENCHMARK(BM_contemplate)->ArgName("closed_loop")->Arg(0)->Arg(1);

// contemplate_data itself, on the process's own state and stdout; standard
// output points at /dev/null while the loop runs.
void BM_contemplate_data(benchmark::State& state)
{
    std::fflush(stdout);
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    if (saved < 0 || devnull < 0 || dup2(devnull, 1) < 0) {
        state.SkipWithError("cannot point stdout at /dev/null");
        return;
    }
    std::uint32_t arrival_s = 3900000000u;
    double offset_us = 250.0;
    std::size_t i = 0;
    sample_source noise(false);   // its tables only
    for (int n = 0; n < 2 * ring_size; ++n, ++i) {
        arrival_s += spacing_s;
        offset_us += drift_ppm * spacing_s;
        contemplate_data(arrival_s, 0, offset_us + noise.noise_us[i], noise.bar_us[i]);
    }
    const long before = allocation_count();
    for (auto _ : state) {
        arrival_s += spacing_s;
        offset_us += drift_ppm * spacing_s;
        const std::size_t k = i++ & (table_size - 1);
        benchmark::DoNotOptimize(
            contemplate_data(arrival_s, 0, offset_us + noise.noise_us[k], noise.bar_us[k]));
    }
    const long allocs = allocation_count() - before;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);
    report(state, allocs, false);
}
BENCHMARK(BM_contemplate_data);

}  // namespace

BENCHMARK_MAIN();

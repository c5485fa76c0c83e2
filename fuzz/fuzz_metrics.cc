// SPDX-License-Identifier: BSD-2-Clause
// A metrics file as vorlok --status reads it, whatever it holds; and a run's
// record made from the same bytes, written and read back. Plain functions
// only: no file here.
//
// Input: the text of a metrics file. Its first 48 bytes (missing ones read
// as 0) also fill a record: six doubles of 8 bytes each (any bit pattern,
// not-a-number and infinities included) for the offset, round trip, root
// delay and dispersion and the band; the rest, up to the first NUL, is the
// server's name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "metrics.h"
#include "phaselock.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz_metrics: %s\n--- %s\n", what, detail.c_str());
    std::abort();
}

double double_at(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    std::uint8_t b[8] = {};
    for (std::size_t i = 0; i < 8; ++i)
        b[i] = at + i < size ? data[at + i] : 0;
    double v = 0;
    std::memcpy(&v, b, sizeof v);
    return v;
}

// Whatever the text, the reader ends, and what it gives is NUL-ended.
void read_any(std::string_view text)
{
    metrics_view v;
    if (!read_metrics(text, v))
        return;
    for (const char* s : {v.version, v.server, v.discipline})
        if (std::memchr(s, '\0', 256) == nullptr)
            fail("a label value without its end", std::string(text));
}

// A record from the bytes comes back through the file: the server's name
// (cut to what the view holds) and the counts.
void round_trip(const std::uint8_t* data, std::size_t size)
{
    std::string server;
    for (std::size_t i = 48; i < size && data[i] != 0 && server.size() < 255; ++i)
        server.push_back(static_cast<char>(data[i]));
    run_record rec;
    rec.version = "0.2.0";
    rec.server = server.c_str();
    rec.discipline = "convex-hull";
    note_request(rec);
    note_reply(rec, {3913056000u, 0}, double_at(data, size, 0), double_at(data, size, 8),
               double_at(data, size, 16), double_at(data, size, 24), 2);
    decision_report rep{};
    rep.outcome = decision_outcome::decided;
    rep.phase_low_us = double_at(data, size, 32);
    rep.phase_high_us = double_at(data, size, 40);
    rep.decisions = 1;
    note_decision(rec, rep, {3913056000u, 0});
    static char text[8192];
    const std::size_t n = format_metrics(rec, text);
    if (n == 0)
        fail("a record did not fit the file", server);
    metrics_view v;
    if (!read_metrics({text, n}, v))
        fail("the file of a record does not read back", std::string(text, n));
    if (server != v.server || v.requests != 1 || v.accepted != 1 || !v.has_reply)
        fail("the file of a record reads back otherwise", std::string(text, n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    read_any({reinterpret_cast<const char*>(data), size});
    round_trip(data, size);
    return 0;
}

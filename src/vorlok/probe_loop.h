// SPDX-License-Identifier: BSD-2-Clause
// The probe schedule: a request at once and then every interval, each
// datagram through the length and source filters into the evaluation, and
// the test that ends the run.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "vorlok.h"

// The receive buffer: 1300 bytes, for the whole process.
extern std::array<std::uint32_t, 325> incoming_word;
constexpr long receive_bytes = 1300;

// Whether the run is over after a datagram that gave err (the slop of an
// accepted reply, or goodness after a failed receive or a bad length).
constexpr bool termination_fires(const probe_config& cfg, std::int32_t sent_count,
                                 std::int32_t err)
{
    const bool good_enough = cfg.goodness != 0 && err < cfg.goodness;
    const bool count_reached = cfg.probe_count != 0 && sent_count >= cfg.probe_count;
    return good_enough || count_reached;
}

// A length the evaluation can use: a whole header, and not cut short by the
// buffer.
constexpr bool usable_length(long len)
{
    return len >= 48 && len < receive_bytes;
}

// Runs until the run ends, closes the socket and gives the number of replies
// accepted. Lines go to out (standard output in the program), reports of
// failed calls to standard error.
std::int32_t probe_loop(int sock, probe_config& cfg, std::FILE* out);

// SPDX-License-Identifier: BSD-2-Clause
// A scripted stand-in for the random source: each draw takes the next
// scripted bytes, then repeats a fixed nonce; or every draw fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorlok.h"

// What every draw gives once the script is used up, as a timestamp.
constexpr ntp_stamp fake_nonce{0x9e3779b9u, 0x7f4a7c15u};

struct fake_random {
    std::vector<std::array<std::uint8_t, 8>> script;   // the next draws, in order
    std::size_t next = 0;
    int draws = 0;        // every call, failed ones too
    std::vector<int> reads_before;   // for each draw: the clock readings made before it
    int error = 0;        // non-zero: every draw fails with this errno
};

extern fake_random entropy;

// Back to a fresh script: every draw gives fake_nonce.
void reset_random();

// The 8 bytes of a timestamp as on the wire.
std::array<std::uint8_t, 8> wire_bytes(ntp_stamp s);

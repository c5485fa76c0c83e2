// SPDX-License-Identifier: BSD-2-Clause
// Crafted reply bytes for tests: the header fields written out big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vorlok.h"

// The fields a test reply is made of, written out big-endian.
struct reply {
    unsigned leap = 0, version = 4, mode = 4, stratum = 2, poll = 6;
    int precision = -20;
    std::uint32_t root_delay = 0, root_dispersion = 0, refid = 0x7f7f0101u;
    // Fractions count units of 2^-32 s, so receive is 0.25 s and transmit 0.5 s after originate.
    ntp_stamp reference{3913055000u, 0}, originate{3913056000u, 0},
        receive{3913056000u, 1073741824u}, transmit{3913056000u, 2147483648u};

    std::array<std::uint8_t, 48> bytes() const
    {
        std::array<std::uint8_t, 48> b{};
        auto put = [&b](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        };
        // The defaults give the bytes 24 02 06 ec in hex. Precision -20 is masked to 236, or its
        // sign bits would set all the higher fields; the others are unmasked, so version 8 would
        // spill into leap.
        put(0, leap << 30 | version << 27 | mode << 24 | stratum << 16 | poll << 8 |
                   (static_cast<std::uint32_t>(precision) & 255u));
        put(4, root_delay);
        put(8, root_dispersion);
        put(12, refid);
        const ntp_stamp stamps[] = {reference, originate, receive, transmit};
        for (std::size_t i = 0; i < 4; ++i) {
            // Stamps start at bytes 16, 24, 32 and 40, and the last fraction ends at byte 47.
            put(16 + 8 * i, stamps[i].seconds);
            put(20 + 8 * i, stamps[i].fraction);
        }
        return b;
    }
};

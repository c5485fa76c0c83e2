// SPDX-License-Identifier: BSD-2-Clause
// The seed of a randomised test: VLK_SEED when it is set, so that a failing
// run can be repeated exactly, a fresh one otherwise; printed either way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

inline std::uint32_t test_seed(const char* what)
{
    std::uint32_t seed = std::random_device{}();
    if (const char* s = std::getenv("VLK_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
    std::printf("%s: seed %u (set VLK_SEED to repeat)\n", what, seed);
    return seed;
}

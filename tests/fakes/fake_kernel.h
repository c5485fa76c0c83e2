// SPDX-License-Identifier: BSD-2-Clause
// Recording fakes of the platform seam for in-process tests: the kernel
// clock and the socket. Tests set what the fakes give and read what the
// code under test asked of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sync_state.h"
#include "vorlok.h"

struct fake_clock {
    ntp_stamp now;                       // what vlk_gettime gives
    int time_reads = 0;                  // calls of vlk_gettime and vlk_now
    std::int32_t freq = 0;               // what read_freq gives
    int reads = 0;
    std::array<std::int32_t, 64> writes{};
    std::size_t n_writes = 0;
    std::array<ntp_stamp, 64> clock_sets{};
    std::size_t n_clock_sets = 0;
    std::array<std::int64_t, 8> steps{};   // step_clock_by, nanoseconds
    std::size_t n_steps = 0;
    bool may_change = true;              // what may_change_clock gives: CAP_SYS_TIME held
    kernel_sync sync;                    // what read_kernel_sync gives
    int sync_read_error = 0;             // non-zero: read_kernel_sync fails with this errno
    int sync_write_error = 0;            // non-zero: set_sync_state fails with this errno
    std::array<sync_errors, 64> sync_writes{};   // every set_sync_state, in order
    std::size_t n_sync_writes = 0;
};

extern fake_clock fake;

// Back to a fresh fake.
void reset_fake();

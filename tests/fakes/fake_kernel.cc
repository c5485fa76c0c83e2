// SPDX-License-Identifier: BSD-2-Clause
// Linked in place of kernel_clock.cc: nothing here touches the machine.
#include "fake_kernel.h"

#include <cerrno>

#include "boot_step.h"
#include "kernel_clock.h"

// Stands in for the kernel clock with one global record that tests fill and inspect. The current
// time stays where the test put it: setting or stepping the clock is logged and answered, but
// later readings do not move. Frequency and sync state do persist, so a later read gives what was
// written.
fake_clock fake;

void reset_fake()
{
    fake = fake_clock{};
}

void vlk_gettime(std::uint32_t& seconds, std::uint32_t& fraction)
{
    ++fake.time_reads;
    seconds = fake.now.seconds;
    fraction = fake.now.fraction;
}

ntp_stamp vlk_now()
{
    ++fake.time_reads;
    return fake.now;
}

std::int32_t read_freq()
{
    ++fake.reads;
    return fake.freq;
}

std::int32_t set_freq(std::int32_t freq)
{
    fake.freq = freq;
    // A full log drops the entry, yet the frequency above has already changed.
    if (fake.n_writes < fake.writes.size())
        fake.writes[fake.n_writes++] = freq;
    return freq;
}

unix_time set_clock_to(ntp_stamp when)
{
    if (fake.n_clock_sets < fake.clock_sets.size())
        fake.clock_sets[fake.n_clock_sets++] = when;
    return clock_target(when);
}

unix_time step_clock_by(std::int64_t step_ns)
{
    if (fake.n_steps < fake.steps.size())
        fake.steps[fake.n_steps++] = step_ns;
    // The answer is worked out from the unmoved fake time, so two steps of 5 ns each give the same
    // result.
    const unix_time now = clock_target(fake.now);
    const wall_time t = add_step({now.seconds, now.nanoseconds}, step_ns);
    return {static_cast<std::uint32_t>(t.seconds), static_cast<std::uint32_t>(t.nanoseconds)};
}

bool may_change_clock()
{
    return fake.may_change;
}

bool read_kernel_sync(kernel_sync& out)
{
    if (fake.sync_read_error != 0) {
        errno = fake.sync_read_error;
        return false;
    }
    out = fake.sync;
    // The frequency has its own field, which overrides the one in sync, so this agrees with
    // read_freq after set_freq.
    out.freq = fake.freq;
    return true;
}

// As the kernel takes it: STA_UNSYNC cleared, the errors set.
bool set_sync_state(std::int64_t maxerror_us, std::int64_t esterror_us)
{
    if (fake.sync_write_error != 0) {
        errno = fake.sync_write_error;
        return false;
    }
    if (fake.n_sync_writes < fake.sync_writes.size())
        fake.sync_writes[fake.n_sync_writes++] = {maxerror_us, esterror_us};
    // With state 0 as well, kernel_synchronised holds for the next read_kernel_sync.
    fake.sync.status &= ~sta_unsync;
    fake.sync.state = 0;
    fake.sync.maxerror_us = maxerror_us;
    fake.sync.esterror_us = esterror_us;
    return true;
}

// SPDX-License-Identifier: BSD-2-Clause
// Linked in place of stop_signal.cc: no handler, no mask.
#include "fake_stop.h"

#include <cstdlib>

#include "stop_signal.h"

fake_stops stops;

void catch_stop_signals()
{
    ++stops.catches;
}

int stop_signal()
{
    return stops.signal;
}

const sigset_t* wait_signal_mask()
{
    return nullptr;
}

void end_by_signal(int)
{
    std::abort();   // main's business, never reached in-process
}

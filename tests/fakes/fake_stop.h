// SPDX-License-Identifier: BSD-2-Clause
// A stand-in for the stop signals: the flag is whatever the test (or a
// scripted wait of the fake socket) sets.
#pragma once

struct fake_stops {
    int signal = 0;     // what stop_signal gives
    int catches = 0;    // calls of catch_stop_signals
};

extern fake_stops stops;

// SPDX-License-Identifier: BSD-2-Clause
// A stop by SIGTERM or SIGINT as a flag that the probe loop reads, for a
// run that has something to do before it ends (the kept frequency). The
// definitions in stop_signal.cc are the program's only calls of sigaction,
// sigprocmask and raise; unit tests link a fake. Until catch_stop_signals
// is called the two signals keep their default action, and nothing here is
// in effect.
#pragma once

#include <csignal>

// Blocks SIGTERM and SIGINT and gives them a handler that only records
// which came first. They are delivered only inside the probe loop's wait,
// which unblocks them (wait_signal_mask): a stop that comes at any other
// moment waits there, so the loop cannot miss it.
void catch_stop_signals();

// The first stop signal caught, or 0.
int stop_signal();

// The signal mask for the wait (ppoll): nullptr while the signals are not
// caught, so the wait stays as it was.
const sigset_t* wait_signal_mask();

// Ends the process by sig with its default action, as it would have ended
// without the handler: a service manager sees the same end.
[[noreturn]] void end_by_signal(int sig);

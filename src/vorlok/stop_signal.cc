// SPDX-License-Identifier: BSD-2-Clause
// The stop signals: the program's only sigaction, sigprocmask and raise.
#include "stop_signal.h"
#include "messages.h"

#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t caught = 0;   // written by the handler alone
bool catching = false;
sigset_t wait_mask;                      // the mask of the wait: both unblocked

extern "C" void note_stop(int sig)
{
    if (caught == 0)
        caught = sig;
}

sigset_t stop_set()
{
    sigset_t set;
    (void)sigemptyset(&set);
    (void)sigaddset(&set, SIGTERM);
    (void)sigaddset(&set, SIGINT);
    return set;
}

[[noreturn]] void fail(const char* call)
{
    say_errno(stderr, priority::err, call);
    std::exit(1);
}

}  // namespace

void catch_stop_signals()
{
    const sigset_t set = stop_set();
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &set, &before) != 0)
        fail("sigprocmask");
    wait_mask = before;
    (void)sigdelset(&wait_mask, SIGTERM);
    (void)sigdelset(&wait_mask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sa.sa_mask = set;   // one handler at a time
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0)
        fail("sigaction");
    catching = true;
}

int stop_signal()
{
    return caught;
}

const sigset_t* wait_signal_mask()
{
    return catching ? &wait_mask : nullptr;
}

void end_by_signal(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    (void)sigaction(sig, &sa, nullptr);
    // Pending while blocked; delivered, and the process ended, as soon as
    // it is unblocked.
    (void)raise(sig);
    // cppcheck-suppress unreachableCode ; raise returns: the signal is blocked until here
    sigset_t only;
    (void)sigemptyset(&only);
    (void)sigaddset(&only, sig);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(128 + sig);   // not reached
}

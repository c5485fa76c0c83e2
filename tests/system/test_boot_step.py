# SPDX-License-Identifier: BSD-2-Clause
"""The step at start (-b) through the built binary, against the fake server
playing a clock that is far off. With the clock shim, the step is what the
shim records: one clock_settime, at the local time of the second reply's
arrival plus the offset it measured; the first two requests go out about
2 s apart; the two replies are measured and printed, and the step is told
once on standard error. A server within the limit is stepped to nothing,
and no early request follows the first reply. Without the shim the kernel
decides: with CAP_SYS_TIME out of reach, a clock within the limit needs no
privilege at all, and one that must be stepped ends the run with the
kernel's refusal."""

import re
import signal
import time

from vlk_rig import (HOST, MEAS_RX, NTP_EPOCH, Meas, Rig, add_seconds, fail, now_stamp,
                     src_lines, with_server)

rig = Rig()

HOUR = 3600.0
# The step is the newer reply's offset: an hour, give or take half the
# round trip's asymmetry on a loaded machine (a reply held back by the
# scheduler reads a little below the hour).
STEPPED = re.compile(r"vorlok: clock stepped by \+(3600\.0|3599\.9)\d{5} s at start: two replies "
                     r"agree that it was more than 1\.000000 s off")


def answer_off(offset_s, count):
    """Answers count requests as a server whose clock is offset_s ahead."""
    def script(srv, client):
        for _ in range(count):
            req = srv.expect_request(client.left(), client)
            if req is None:
                return
            t = add_seconds(now_stamp(), offset_s)
            srv.reply(req, rec=t, xmt=t)
    return script


def settimes(res):
    return [line for line in res.log if line.startswith("settime ")]


def stepped_once():
    # Live mode, the service's way: two replies an hour ahead, then the run
    # is stopped (the next request would be the interval's).
    def script(srv, client):
        answer_off(HOUR, 2)(srv, client)
        for _ in range(200):   # 10 ms each: the step follows the second reply
            if any(line.startswith("settime ") for line in client.shim_log().splitlines()):
                break
            time.sleep(0.01)
        time.sleep(0.2)
        client.signal(signal.SIGTERM)

    def go(srv):
        res = rig.run(["-l", "-b", "1000000", "-i", "600", "-h", HOST], script, server=srv)
        got = rig.expect(res, status=-signal.SIGTERM,
                         out=src_lines() + [Meas()] + src_lines() + [Meas()])
        if len(res.requests) != 2:
            fail(f"{len(res.requests)} requests, not 2:\n" + res.describe())
        gap = res.requests[1].t - res.requests[0].t
        if not 1.9 <= gap <= 2.5:
            fail(f"the second request came {gap:.2f} s after the first, not 2 s")
        if [STEPPED.fullmatch(line) is not None for line in res.err.splitlines()] != [True]:
            fail("not one note of the step on stderr:\n" + res.describe())
        steps = settimes(res)
        if len(steps) != 1 or [l for l in res.log if l.startswith("freq ")]:
            fail("not one clock setting and no frequency write:\n" + res.describe())
        # The clock set is the second reply's arrival, by the local clock,
        # plus the offset that reply measured (the step follows at once).
        m = got[-1]
        arrival = m["day"] * 86400 + m["sec"] + m["ms"] / 1000.0 - NTP_EPOCH
        _, sec, nsec = steps[0].split()
        target = int(sec) + int(nsec) / 1e9
        if abs(target - (arrival + m["skew"] / 1e6)) > 0.05:
            fail(f"set to {target:.3f}, the second reply says {arrival + m['skew'] / 1e6:.3f}")
        for v in got[2], got[5]:
            if abs(v["skew"] - HOUR * 1e6) > 50000:
                fail(f"a reply measured {v['skew']} us, not an hour")
    with_server(rig, go)


def close_enough():
    # 0.2 s off, the limit 1 s: nothing is stepped, and the request that the
    # check moved early goes out an interval after the first (not here).
    def script(srv, client):
        answer_off(0.2, 1)(srv, client)
        if srv.expect_request(2.5, client) is not None:
            fail("an early request after a reply within the limit")
        client.signal(signal.SIGTERM)

    def go(srv):
        res = rig.run(["-l", "-b", "1000000", "-i", "600", "-h", HOST], script, server=srv)
        rig.expect(res, status=-signal.SIGTERM, out=src_lines() + [Meas()], err=[])
        if settimes(res):
            fail("a clock within the limit was stepped:\n" + res.describe())
    with_server(rig, go)


def privilege_only_to_step(offset_s, status, err):
    # The kernel's own answer (stamps-only shim): CAP_SYS_TIME is out of
    # reach here, so a step is refused, and a run that needs none goes on.
    def go(srv):
        count = 2 if status else 1
        res = rig.run(["-b", "1000000", "-c", str(count), "-i", "5", "-h", HOST],
                      answer_off(offset_s, count), server=srv, shim="stamps")
        # A refused step ends the run before the line of the reply it was
        # to step on, as a refused -s does.
        out = src_lines() + [Meas()] + (src_lines() if status else [])
        rig.expect(res, status=status, err=err, out=out)
    with_server(rig, go)


rig.case("an hour off: stepped once, after the second reply, 2 s after the first",
         stepped_once)
rig.case("within the limit: no step, no early request", close_enough)
rig.case("no privilege, within the limit: a plain query", privilege_only_to_step, 0.2, 0, [])
rig.case("no privilege, an hour off: the step is refused", privilege_only_to_step, HOUR, 1,
         ["clock_settime: Operation not permitted"])
rig.finish()
